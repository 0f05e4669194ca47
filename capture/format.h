// The capture file: what a recorder writes while the driver runs, and what
// the replay and the decoders read back. docs/capture.md describes the bytes.
//
// A file is a header (magic, version, a block of "key: value" lines) and then
// chunks. Each chunk carries its lengths and a CRC-32 and holds whole records,
// compressed with deflate (from version 2; version 1's chunks are plain and
// are still read). Records are one op byte and little-endian base-128 numbers;
// runs of identical accesses, of alternating pairs such as a wait's tick and
// flag reads, and of whole idle polls are folded into one repeat record. Each
// record belongs to a host thread: a thread record names the thread of the
// records that follow it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvid.h"

namespace korvid::capture {

inline constexpr std::array<char, 8> FILE_MAGIC = {'K', 'O', 'R', 'V', 'C', 'A', 'P', '\x1a'};
// The version this program writes; it reads OLDEST_VERSION to FORMAT_VERSION.
inline constexpr std::uint16_t FORMAT_VERSION = 3;
inline constexpr std::uint16_t OLDEST_VERSION = 1;
inline constexpr std::size_t FILE_PREFIX_SIZE = 20;  // magic, version, flags, text length, CRC
inline constexpr std::uint32_t HEADER_TEXT_MAX = 64 * 1024;
// Version 1: payload length, CRC-32 of the payload. Version 2: stored
// (compressed) length, payload length, CRC-32 of the stored bytes.
inline constexpr std::size_t CHUNK_PREFIX_SIZE_V1 = 8;
inline constexpr std::size_t CHUNK_PREFIX_SIZE = 12;
inline constexpr std::uint32_t CHUNK_PAYLOAD_MAX = 256 * 1024;
// What deflate may make of a payload that does not compress.
inline constexpr std::uint32_t CHUNK_STORED_MAX = CHUNK_PAYLOAD_MAX + 1024;
std::size_t chunk_prefix_size(std::uint16_t version);

// ---- When the writer closes a chunk ----------------------------------------------
// Once its records reach this many bytes, or this much capture time after its
// first record; and when the capture closes. A repeat run or a block still
// being folded stays open across the boundary: its record goes into the chunk
// that is open when it ends. The recorder also closes a chunk that has waited
// this long in real time (a host that stopped calling the module), and at a
// crash, an exit or an abort writes what it holds.
inline constexpr std::size_t CHUNK_TARGET_BYTES = std::size_t{64} * 1024;
inline constexpr std::uint64_t CHUNK_SPAN_US = 1'000'000;
inline constexpr std::uint32_t CHUNK_WAIT_MS = 1000;
// What one record and one chunk may hand out, so that reading a file does
// work in proportion to its bytes: a repeat run is closed at its last whole
// cycle within RUN_MAX elements, and the writer closes a chunk once its records expand to
// CHUNK_ELEMENTS_TARGET, so that the next record (a run at most) keeps it
// within CHUNK_ELEMENTS_MAX. The reader refuses more (the chunk bound from
// version 2 on).
inline constexpr std::uint32_t RUN_MAX = std::uint32_t{1} << 20;
inline constexpr std::uint32_t CHUNK_ELEMENTS_MAX = std::uint32_t{1} << 22;
inline constexpr std::uint32_t CHUNK_ELEMENTS_TARGET = CHUNK_ELEMENTS_MAX - RUN_MAX;
// The longest cycle a repeat run folds: a whole idle poll with its lock.
inline constexpr int PERIOD_MAX = 8;

// ---- Records -------------------------------------------------------------------------
// The op byte's low four bits; for port records the high bits hold the
// port's offset in the block (0 to 3), or PORT_EXPLICIT when a 16-bit port
// number follows.
enum class op : std::uint8_t {
    port_in = 1,     // dt, [port], value
    port_out = 2,    // dt, [port], value
    tick = 3,        // dt, zigzag(tick - previous tick)
    sleep = 4,       // dt, ms
    repeat = 5,      // dt of the whole run, period (1 to PERIOD_MAX), count of elements;
                     // REPEAT_TICKS_MOVE: zigzag(how far the run's tick reads move)
    call = 6,        // dt, id, payload length, payload; CALL_BEGUN: a call begun before
                     // the capture, its payload empty
    ret = 7,         // dt, id, zigzag(result)
    end = 8,         // how the capture ended (the high bits, an end_kind); version 2:
                     // for an exception its code and address (inside the recorder:
                     // and the call id it was recording), for an exit whether the
                     // module was still loaded
    block_in = 9,    // dt of the last read, [port], count, the bytes read
    block_out = 10,  // dt of the last write, [port], count, the bytes written
    thread = 11,     // the host thread of the records that follow: its index, and
                     // for a thread not named before, its operating system's id
    lock = 12,       // dt; the high bits: LOCK_LEFT, and the lock's index times 2
                     // (LOCK_EXPLICIT: the index follows)
};
// Consecutive data-port accesses in one direction go into one block record
// of at most this many bytes.
inline constexpr std::uint32_t BLOCK_MAX = 4096;
inline constexpr std::uint8_t PORT_EXPLICIT = 7;
// A repeat record's high bits: the run is of whole idle polls whose tick
// reads move on; their values are spread evenly, as the times are.
inline constexpr std::uint8_t REPEAT_TICKS_MOVE = 1;
// A call record's high bits: the call was begun before the capture (its
// thread was inside it when the calls began to be recorded); only its
// return and what came after are in the capture.
inline constexpr std::uint8_t CALL_BEGUN = 1;
inline constexpr std::uint8_t LOCK_LEFT = 1;
inline constexpr std::uint8_t LOCK_EXPLICIT = 7;
// The most host threads and locks a capture names.
inline constexpr std::uint32_t THREADS_MAX = 4096;
inline constexpr std::uint32_t LOCKS_MAX = 4096;

// What the reader hands out: one port access, tick read or sleep, one host
// call or return, the module's lock taken or left, or the end.
enum class element_kind : std::uint8_t { port_in, port_out, tick, sleep, call, ret, lock, end };

// How a capture ended: its recorder closed it, or the host process went
// without closing it.
enum class end_kind : std::uint8_t {
    closed = 0,     // korvid_capture_stop, or the recorder's own close
    exited = 1,     // the process exited with the capture open
    exception = 2,  // the process died of an unhandled exception
    aborted = 3,    // the host called abort
    // The process died of an exception inside the recorder's own code, while
    // it copied a call's arguments: neither the module's fault nor where the
    // host's call got to.
    recorder_exception = 4,
};
inline constexpr std::uint8_t END_KINDS = 5;

// The host's calls into the module and the module's calls back.
enum class call_id : std::uint8_t {
    slot_0 = 0x00,  // ... slot_0 + 11: the operation table's slots
    device_init = 0x10,
    module_load = 0x11,
    module_unload = 0x12,
    register_unit = 0x20,
    read_done = 0x21,
    write_done = 0x22,
};
inline constexpr int TABLE_SLOTS = KORVID_TABLE_SLOTS;
// The bytes channel_write sends of a count: its low 16 bits, and 500 when
// that is greater (korvid.h). The recorder copies that many from the source,
// no more, and the replay hands the driver that many.
inline constexpr std::size_t WRITE_BYTES_MAX = 500;
inline std::size_t write_bytes_of(std::int64_t count) {
    return std::min<std::size_t>(static_cast<std::uint16_t>(count), WRITE_BYTES_MAX);
}
// From version 3 on a read's and a write's call says whether the host gave
// a completion callback, and a write's whether it gave a source.
inline constexpr std::uint16_t NULLS_RECORDED_FROM = 3;
const char* call_name(call_id id);  // "device_init", "slot 8 (channel_read)", ...
bool is_callback(call_id id);

struct element {
    element_kind kind = element_kind::end;
    std::uint16_t thread = 0;  // the host thread's index, 0 for the first one named
    std::uint64_t time_us = 0;
    std::uint16_t port = 0;   // a port access's port; the lock's index
    std::uint32_t value = 0;  // the byte, the tick or the sleep's ms; a lock: 1 taken,
                              // 0 left; the end: its end_kind
    call_id id = call_id::slot_0;
    std::int64_t result = 0;            // ret; the end: an exception's code, or 1 for an exit
                                        // with the module still loaded
    std::uint64_t address = 0;          // the end: an exception's address
                                        // (the recorder's: id is the call it recorded)
    std::vector<std::uint8_t> payload;  // call
    bool begun = false;                 // a call begun before the capture (CALL_BEGUN)

    // A port access, tick read or sleep: what a replay counts as accesses.
    bool is_machine() const {
        return kind == element_kind::port_in || kind == element_kind::port_out ||
               kind == element_kind::tick || kind == element_kind::sleep;
    }
    // Same operation, arguments, result and thread, time aside: what a run folds.
    bool same_as(const element& o) const {
        return kind == o.kind && thread == o.thread && port == o.port && value == o.value &&
               id == o.id && result == o.result && payload == o.payload && begun == o.begun &&
               kind != element_kind::end;
    }
};

// An idle poll, as a run folds it: the call of slot 0 and its return on one
// thread, with one tick read and only flag reads without attention between
// them (the module's lock may be taken and left too). Such a poll reads the
// tick and does not act on it, so a run of them may let the tick move.
bool is_idle_poll(const element* cycle, int period, std::uint16_t base);

// Element i (from 0) of a repeat run of count elements over the cycle,
// without its time: the cycle's element, and in a run whose ticks move by
// ticks_moved, the tick read's value spread evenly from the cycle's tick to
// that plus ticks_moved. The writer and the reader both use it.
element run_element(const element* cycle, int period, std::uint32_t count, std::uint32_t i,
                    std::int32_t ticks_moved);

// The last PERIOD_MAX elements, oldest first, as writer and reader both keep
// them: a repeat record's cycle is the last `period` of them.
class element_history {
public:
    void note(const element& e);
    int size() const { return size_; }
    // back(1) is the newest element, back(size()) the oldest.
    const element& back(int i) const { return items_[index(i)]; }
    element& back(int i) { return items_[index(i)]; }
    std::uint32_t last_tick = 0;  // of the newest tick element

private:
    std::size_t index(int i) const {
        return static_cast<std::size_t>(start_ + size_ - i) % static_cast<std::size_t>(PERIOD_MAX);
    }
    std::array<element, PERIOD_MAX> items_;
    int start_ = 0;
    int size_ = 0;
};

// "in 2A2 = 10", "out 2A3 = 04 (MSG_WRITTEN)", "tick 1234", "sleep 1000 ms",
// "call slot 8 (channel_read)", "return 0 from device_init", "lock 1 taken",
// "the end of the capture".
std::string describe(const element& e, std::uint16_t base);
// How a capture ended, from its end element: "the recorder closed it",
// "the host process died of exception C0000005 (access violation) at 00401A2C"...
std::string ending_text(const element& end);
// " (access violation)" and the like for the exception codes a crash most
// often has; "" for others.
const char* exception_name(std::uint32_t code);

// ---- The header --------------------------------------------------------------------------
// Ordered "key: value" lines. The writer always puts these keys first.
struct capture_info {
    std::uint16_t port_base = 0;
    std::string driver;  // which driver build made the traffic
    std::string host;    // the program and machine that recorded it
    std::uint32_t start_tick = 0;
    std::string clock;                                       // where the times come from
    std::vector<std::pair<std::string, std::string>> extra;  // further keys, kept in order
};
std::string header_text(const capture_info& info);
// Parses header text; an empty string on success, else what is wrong.
std::string parse_header_text(std::string_view text, capture_info& info);

// k/n of span, for the times of a run's or a block's elements (k <= n),
// without overflowing for an hour's run of billions.
inline std::uint64_t spread(std::uint64_t span, std::uint64_t k, std::uint64_t n) {
    return span / n * k + span % n * k / n;
}

// ---- Encoding helpers ------------------------------------------------------------------------
std::uint32_t crc32(std::span<const std::uint8_t> bytes);
void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v);
inline std::uint64_t zigzag(std::int64_t v) {
    return (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63);
}
inline std::int64_t unzigzag(std::uint64_t v) {
    return static_cast<std::int64_t>(v >> 1) ^ -static_cast<std::int64_t>(v & 1);
}

// Reads from a byte span; every get fails cleanly at the end.
class byte_cursor {
public:
    explicit byte_cursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
    bool get_byte(std::uint8_t& v);
    bool get_varint(std::uint64_t& v);
    bool get_bytes(std::size_t n, std::span<const std::uint8_t>& v);
    std::size_t offset() const { return at_; }
    bool at_end() const { return at_ >= bytes_.size(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// ---- Call payloads --------------------------------------------------------------------------
// A call's arguments: signed numbers, byte strings and texts that may be
// absent, in the order the call takes them.
class payload_writer {
public:
    payload_writer& number(std::int64_t v);
    payload_writer& bytes(std::span<const std::uint8_t> b);
    payload_writer& text(const char* s);  // nullptr is kept as absent
    // n bytes at b, kept as absent when b is nullptr (as a text is).
    payload_writer& optional_bytes(const std::uint8_t* b, std::size_t n);
    const std::vector<std::uint8_t>& data() const { return out_; }

private:
    std::vector<std::uint8_t> out_;
};

class payload_reader {
public:
    explicit payload_reader(std::span<const std::uint8_t> p) : in_(p) {}
    bool number(std::int64_t& v);
    bool bytes(std::vector<std::uint8_t>& b);
    bool text(std::string& s, bool& present);
    bool optional_bytes(std::vector<std::uint8_t>& b, bool& present);
    bool at_end() const { return in_.at_end(); }

private:
    byte_cursor in_;
};

}  // namespace korvid::capture
