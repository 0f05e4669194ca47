// The capture file: what a recorder writes while the driver runs, and what
// the replay and the decoders read back. docs/capture.md describes the bytes.
//
// A file is a header (magic, version, a block of "key: value" lines) and then
// chunks. Each chunk carries a length and a CRC-32 and holds whole records;
// the writer closes a chunk often, so a host that crashes loses at most the
// chunk it was filling. Records are one op byte and little-endian base-128
// numbers; runs of identical accesses, and of alternating pairs such as a
// wait's tick and flag reads, are folded into one repeat record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvid::capture {

inline constexpr std::array<char, 8> FILE_MAGIC = {'K', 'O', 'R', 'V', 'C', 'A', 'P', '\x1a'};
inline constexpr std::uint16_t FORMAT_VERSION = 1;
inline constexpr std::size_t FILE_PREFIX_SIZE = 20;  // magic, version, flags, text length, CRC
inline constexpr std::uint32_t HEADER_TEXT_MAX = 64 * 1024;
inline constexpr std::size_t CHUNK_PREFIX_SIZE = 8;  // payload length, CRC-32 of the payload
inline constexpr std::uint32_t CHUNK_PAYLOAD_MAX = 256 * 1024;

// ---- When the writer closes a chunk ----------------------------------------------
// After this many records, after this much capture time, and at every host
// call and return: what a crash can lose.
inline constexpr std::size_t CHUNK_RECORDS = 64;
inline constexpr std::uint64_t CHUNK_SPAN_US = 1000;
// A repeat run is closed at this many elements (and with its chunk). With
// BLOCK_MAX it bounds what one record expands to, so that reading a capture
// takes time in proportion to its size: a repeat record of five bytes hands
// out at most RUN_MAX elements.
inline constexpr std::uint32_t RUN_MAX = 4096;
// The longest cycle a repeat run folds.
inline constexpr int PERIOD_MAX = 4;
// The most of a call's payload the writer keeps, so that every call record
// fits a chunk: a longer payload (only device_init's texts can be) is cut.
inline constexpr std::size_t CALL_PAYLOAD_MAX = CHUNK_PAYLOAD_MAX - 32;

// ---- Records -------------------------------------------------------------------------
// The op byte's low four bits; for port records the high bits hold the
// port's offset in the block (0 to 3), or PORT_EXPLICIT when a 16-bit port
// number follows.
enum class op : std::uint8_t {
    port_in = 1,     // dt, [port], value
    port_out = 2,    // dt, [port], value
    tick = 3,        // dt, zigzag(tick - previous tick)
    sleep = 4,       // dt, ms
    repeat = 5,      // dt of the whole run, period (1 to PERIOD_MAX), count of elements
    call = 6,        // dt, id, payload length, payload
    ret = 7,         // dt, id, zigzag(result)
    end = 8,         // the recorder closed the file
    block_in = 9,    // dt of the last read, [port], count, the bytes read
    block_out = 10,  // dt of the last write, [port], count, the bytes written
};
// Consecutive data-port accesses in one direction go into one block record
// of at most this many bytes.
inline constexpr std::uint32_t BLOCK_MAX = 4096;
inline constexpr std::uint8_t PORT_EXPLICIT = 7;

// What the reader hands out: one port access, tick read or sleep, one host
// call or return, or the clean end.
enum class element_kind : std::uint8_t { port_in, port_out, tick, sleep, call, ret, end };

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
inline constexpr int TABLE_SLOTS = 12;
const char* call_name(call_id id);  // "device_init", "slot 8 (channel_read)", ...
bool is_callback(call_id id);
// Whether the format defines the id: the slots, device_init, the load and the
// unload, and the three callbacks.
bool is_known_call(std::uint8_t id);
// The load and the unload are written as calls without a return.
inline bool has_return(call_id id) {
    return id != call_id::module_load && id != call_id::module_unload;
}

struct element {
    element_kind kind = element_kind::end;
    std::uint64_t time_us = 0;
    std::uint16_t port = 0;
    std::uint32_t value = 0;  // the byte, the tick or the sleep's ms
    call_id id = call_id::slot_0;
    std::int64_t result = 0;            // ret
    std::vector<std::uint8_t> payload;  // call

    bool is_machine() const {
        return kind == element_kind::port_in || kind == element_kind::port_out ||
               kind == element_kind::tick || kind == element_kind::sleep;
    }
    // Same operation, arguments and result, time aside: what a run folds.
    bool same_as(const element& o) const {
        return kind == o.kind && port == o.port && value == o.value && id == o.id &&
               result == o.result && payload == o.payload && kind != element_kind::end;
    }
};

// The last PERIOD_MAX elements, oldest first, as writer and reader both keep
// them: a repeat record's cycle is the last `period` of them.
class element_history {
public:
    void note(const element& e);
    int size() const { return size_; }
    // back(1) is the newest element, back(size()) the oldest.
    const element& back(int i) const { return items_[static_cast<std::size_t>(size_ - i)]; }
    std::uint32_t last_tick = 0;  // of the newest tick element

private:
    std::array<element, PERIOD_MAX> items_;
    int size_ = 0;
};

// "in 2A2 = 10", "out 2A3 = 04 (MSG_WRITTEN)", "tick 1234", "sleep 1000 ms",
// "call slot 8 (channel_read)", "return 0 from device_init", "the end of the capture".
std::string describe(const element& e, std::uint16_t base);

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

private:
    byte_cursor in_;
};

}  // namespace korvid::capture
