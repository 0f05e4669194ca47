// The capture reader.
#include "capture/reader.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "wire/protocol.h"

namespace korvid::capture {

// Reads a capture file front to back and turns its records into elements, stopping at the first
// damage found or at the end record. Opening checks the prefix and header text; after that, chunks
// are loaded one at a time, checked by CRC and, from version 2, inflated through one zlib stream
// that lasts as long as the reader. A decoded record becomes a pending element, a block or a
// repeat run, and the next record is decoded only once that has been handed out. That order
// matters because a repeat record takes its cycle from the history of elements already handed out.
// The clock, the current thread, the tick base and the counts of open calls carry over from chunk
// to chunk. Errors and the clean end both stop reading with false; only an error sets the error
// text.
struct capture_reader::inflater {
    z_stream z{};
    bool ready = false;
    // Negative window bits mean raw deflate with a 32 KB window: there is no zlib header or
    // trailer, so the chunk's own CRC-32 does the checking.
    inflater() { ready = inflateInit2(&z, -15) == Z_OK; }
    ~inflater() {
        if (ready) inflateEnd(&z);
    }
};

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    // The top byte is widened before its shift: a byte of 0x80 or more shifted by 24 as an int
    // would reach the sign bit. Bytes 78 56 34 12 give 0x12345678.
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::string hex_byte(std::uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

// The call ids the format defines: the operation table's slots, the host's
// calls into the module and the module's calls back.
bool is_known_call(std::uint8_t id) {
    switch (static_cast<call_id>(id)) {
        case call_id::device_init:
        case call_id::module_load:
        case call_id::module_unload:
        case call_id::register_unit:
        case call_id::read_done:
        case call_id::write_done: return true;
        // The slots share one enumerator, slot_0, so their ids land here and are judged by range.
        default: return id < TABLE_SLOTS;
    }
}

// What a capture's name stands for when it is no file to read: a folder, a
// named pipe (whose open would wait for a writer), a device or a socket.
// "" for a regular file, and for a name that can't be looked at (the open
// then says why).
std::string not_a_file(const std::string& path) {
    namespace fs = std::filesystem;
    // With an error_code, status reports a failure through its type instead of throwing, and such
    // a type falls to the default below.
    std::error_code ec;
    switch (fs::status(path, ec).type()) {
        case fs::file_type::directory: return "it is a folder, not a file";
        case fs::file_type::fifo: return "it is a named pipe, not a file";
        case fs::file_type::character:
        case fs::file_type::block: return "it is a device, not a file";
        case fs::file_type::socket: return "it is a socket, not a file";
        default: return {};
    }
}

}  // namespace

// Gives back a reader placed at the first chunk, or nullptr with error filled. The checks run in
// file order, so the message names the first thing that is wrong.
std::unique_ptr<capture_reader> capture_reader::open(const std::string& path, std::string& error) {
    if (std::string const why = not_a_file(path); !why.empty()) {
        error = "can't read the capture '" + path + "': " + why;
        return nullptr;
    }
    // C does not require fopen to set errno, so it is cleared first, and a value still 0 after a
    // failure is reported as EIO.
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "can't open the capture '" + path + "': " + std::strerror(errno != 0 ? errno : EIO);
        return nullptr;
    }
    // From here the reader owns f, so each early return below closes the file through its
    // destructor.
    auto r = std::unique_ptr<capture_reader>(new capture_reader(f, path));
    std::uint8_t prefix[FILE_PREFIX_SIZE];
    std::size_t const got = std::fread(prefix, 1, sizeof prefix, f);
    // The magic is checked before the length. A 12-byte file that begins with the magic passes
    // here and is called truncated below, while a short file of another kind is called no capture
    // at all.
    if (got < FILE_MAGIC.size() || std::memcmp(prefix, FILE_MAGIC.data(), FILE_MAGIC.size()) != 0) {
        error = path + " is not a KORVID capture (it does not begin with the capture's magic)";
        return nullptr;
    }
    if (got < sizeof prefix) {
        error = path + " is truncated: the file ends inside its header";
        return nullptr;
    }
    // The prefix is laid out as magic at 0, version at 8, flags at 10, text length at 12 and text
    // CRC at 16, which makes 20 bytes.
    r->version_ = le16(prefix + 8);
    if (r->version_ < OLDEST_VERSION || r->version_ > FORMAT_VERSION) {
        error = path + " is a capture of format version " + std::to_string(r->version_) +
                "; this program reads versions " + std::to_string(OLDEST_VERSION) + " to " +
                std::to_string(FORMAT_VERSION);
        return nullptr;
    }
    if (std::uint16_t const flags = le16(prefix + 10); flags != 0) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", flags);
        error = path + " is damaged: its flags are " + text + ", and format version " +
                std::to_string(r->version_) + " defines none";
        return nullptr;
    }
    std::uint32_t const text_len = le32(prefix + 12);
    std::uint32_t const text_crc = le32(prefix + 16);
    // The length is bounded before it sizes the string, so a damaged field can't ask for
    // gigabytes.
    if (text_len > HEADER_TEXT_MAX) {
        error = path + " is damaged: its header claims " + std::to_string(text_len) + " bytes";
        return nullptr;
    }
    std::string text(text_len, '\0');
    if (std::fread(text.data(), 1, text_len, f) != text_len) {
        error = path + " is truncated: the file ends inside its header";
        return nullptr;
    }
    // This CRC covers the text only; the prefix fields before it are checked by their values.
    if (crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) != text_crc) {
        error = path + " is damaged: its header fails its CRC check";
        return nullptr;
    }
    // The first line names the format and its version, the prefix's own.
    std::string const format_line = "format: KORVID capture " + std::to_string(r->version_) + "\n";
    // The line feed is part of the comparison, so a version 1 prefix does not match a text that
    // says version 10. An empty or short text compares unequal and is refused too.
    if (text.compare(0, format_line.size(), format_line) != 0) {
        error = path + " is damaged: its header does not begin with the line '" +
                format_line.substr(0, format_line.size() - 1) + "'";
        return nullptr;
    }
    if (std::string const bad = parse_header_text(text, r->info_); !bad.empty()) {
        error = path + " is damaged: " + bad;
        return nullptr;
    }
    // From now on file_offset_ is where the next chunk begins. It is kept by adding lengths, and
    // serves the messages and the check for bytes after the end.
    r->file_offset_ = FILE_PREFIX_SIZE + text_len;
    // The first tick record is a difference from the header's start tick: with a start of 1000, a
    // stored 6 (zigzag for 3) reads as 1003.
    r->history_.last_tick = r->info_.start_tick;
    if (r->version_ == 1) r->threads_.push_back(0);  // one thread, unnamed
    if (r->version_ >= 2) {
        r->inflater_ = std::make_unique<inflater>();
        if (!r->inflater_->ready) {
            error = "can't start the decompression of " + path;
            return nullptr;
        }
    }
    return r;
}

capture_reader::capture_reader(std::FILE* f, std::string path) : file_(f), path_(std::move(path)) {}

capture_reader::~capture_reader() {
    if (file_ != nullptr) std::fclose(file_);
}

// Ends the reading for good: done_ makes later calls of next and next_folded return false. It
// returns false itself, so a caller can report and leave in one statement. The count is of
// elements already handed out, without the one that failed.
bool capture_reader::fail(const std::string& what) {
    error_ = path_ + " " + what + " (after " + std::to_string(count_) + " elements)";
    done_ = true;
    return false;
}

// Reads one chunk and leaves its plain records in chunk_, whatever the version. The position is
// reset only after each check has passed.
bool capture_reader::load_chunk() {
    std::size_t const prefix_size = chunk_prefix_size(version_);
    // Sized for the longer prefix; version 1 fills only its first 8 bytes.
    std::uint8_t prefix[CHUNK_PREFIX_SIZE];
    std::size_t const got = std::fread(prefix, 1, prefix_size, file_);
    std::string const which =
        "chunk " + std::to_string(chunks_ + 1) + " at byte " + std::to_string(file_offset_);
    // A clean end record stops the reading before another chunk is asked for, so finding nothing
    // here means that no end record came.
    if (got == 0)
        return fail(
            "is truncated: it ends without the recorder's end record, so the host stopped "
            "before it closed the capture; everything before this point is intact");
    if (got < prefix_size) return fail("is truncated: it ends inside the prefix of " + which);
    std::uint32_t const stored_len = le32(prefix);
    std::uint32_t const len = version_ == 1 ? stored_len : le32(prefix + 4);
    // The CRC is the last field of both prefixes, at byte 4 in version 1 and byte 8 after that.
    std::uint32_t const crc = le32(prefix + prefix_size - 4);
    std::uint32_t const stored_max = version_ == 1 ? CHUNK_PAYLOAD_MAX : CHUNK_STORED_MAX;
    // The bounds come before the buffers are sized. Zero is refused as well, because decode_record
    // counts on at least one byte being there.
    if (len == 0 || len > CHUNK_PAYLOAD_MAX || stored_len == 0 || stored_len > stored_max)
        return fail("is damaged: " + which + " claims " + std::to_string(stored_len) + " bytes" +
                    (version_ == 1 ? std::string() : " for " + std::to_string(len)));
    // Version 1 bytes are the records themselves and go straight into chunk_; later ones wait in
    // stored_ to be inflated.
    std::vector<std::uint8_t>& stored = version_ == 1 ? chunk_ : stored_;
    stored.resize(stored_len);
    std::size_t const body = std::fread(stored.data(), 1, stored_len, file_);
    if (body < stored_len)
        return fail("is truncated: " + which + " is cut off after " + std::to_string(body) +
                    " of its " + std::to_string(stored_len) + " bytes");
    if (crc32(stored) != crc) return fail("is damaged: " + which + " fails its CRC check");
    if (version_ >= 2) {
        z_stream& z = inflater_->z;
        chunk_.resize(len);
        // Each chunk is a deflate stream of its own, so the state left by the chunk before must be
        // dropped, while its memory is reused.
        inflateReset(&z);
        z.next_in = stored_.data();
        z.avail_in = stored_len;
        z.next_out = chunk_.data();
        z.avail_out = len;
        int const status = inflate(&z, Z_FINISH);
        // The stream must end, make exactly len bytes and use up its input. Checking the status
        // alone would let through a stream that ends early with bytes left over.
        if (status != Z_STREAM_END || z.total_out != len || z.avail_in != 0)
            return fail("is damaged: " + which + " does not inflate to its " + std::to_string(len) +
                        " bytes");
    }
    // Kept for messages about this chunk, since file_offset_ moves on to the next one.
    chunk_offset_ = file_offset_;
    file_offset_ += prefix_size + stored_len;
    chunk_at_ = 0;
    chunk_elements_ = 0;
    ++chunks_;
    return true;
}

// The end record must be the last record of the last chunk, and the file
// must end after it: anything more (bytes left in the chunk, another chunk,
// zeros, a second capture joined to this one) is damage, not a clean end.
bool capture_reader::at_end_record(std::size_t size) {
    std::size_t const at = chunk_at_;
    chunk_at_ += size;
    // With a chunk of 10 bytes and a 1-byte end record at 7, chunk_at_ is now 8 and 2 bytes are
    // reported as following.
    if (chunk_at_ < chunk_.size()) {
        std::string const where =
            version_ == 1 ? " at byte " + std::to_string(chunk_offset_ + CHUNK_PREFIX_SIZE_V1 + at)
                          : " at byte " + std::to_string(at) + " of its records";
        return fail("is damaged: " + std::to_string(chunk_.size() - chunk_at_) +
                    " bytes follow the recorder's end record in chunk " + std::to_string(chunks_) +
                    where);
    }
    return check_after_end();
}

// Returns false on each path. What tells the clean end from damage is that it sets done_ without
// going through fail.
bool capture_reader::check_after_end() {
    std::uint8_t head[FILE_MAGIC.size()];
    std::size_t const got = std::fread(head, 1, sizeof head, file_);
    // Reading nothing because of an I/O error is not the end of the file, so ferror is asked as
    // well.
    if (got == 0 && !std::ferror(file_)) {
        done_ = true;  // the clean end
        return false;
    }
    std::string const from = std::to_string(file_offset_);
    if (got == sizeof head && std::memcmp(head, FILE_MAGIC.data(), sizeof head) == 0)
        return fail("is damaged: a second capture begins at byte " + from +
                    ", after the recorder's end record (were two captures joined?)");
    // How much follows, where the file can say so without reading it all.
    std::error_code ec;
    // file_offset_ already lies past the last chunk: at 5000 in a file of 5120 bytes, 120 bytes
    // follow. If the size can't be had, the message goes without a number.
    auto const size = std::filesystem::file_size(path_, ec);
    if (!ec && size > file_offset_)
        return fail("is damaged: " + std::to_string(size - file_offset_) +
                    " bytes follow the recorder's end record, from byte " + from);
    return fail("is damaged: more bytes follow the recorder's end record, from byte " + from);
}

// A return must follow a call of its id on its thread that has not returned
// yet; calls nest (a callback returns inside the call that made it).
bool capture_reader::check_calls(const element& e) {
    if (e.kind != element_kind::call && e.kind != element_kind::ret) return true;
    // Counted per thread and id, so the same call open on two threads is kept apart.
    auto const key = std::make_pair(e.thread, static_cast<std::uint8_t>(e.id));
    if (e.kind == element_kind::call) {
        // A new key starts at 0. A call marked as begun before the capture counts here too, which
        // lets its later return pass.
        ++open_calls_[key];
        return true;
    }
    auto const it = open_calls_.find(key);
    if (it == open_calls_.end())
        return fail(std::string("is damaged: a return from ") + call_name(e.id) + " on thread " +
                    std::to_string(e.thread) + " follows no call of it, in chunk " +
                    std::to_string(chunks_));
    // Keys at zero are removed, so a key that is present has a call open; the lookup above and
    // calls_of_run_fit rely on that.
    if (--it->second == 0) open_calls_.erase(it);
    return true;
}

// ---- Records, one decoder per kind ----------------------------------------------------
// Each takes the record after its op byte (and, but for the end and thread
// records, its time step): a single element goes to pending_, a block or a
// repeat run starts being handed out. chunk_at_ moves past the record only
// once it is read whole.

bool capture_reader::damaged(const std::string& what) {
    // Version 2: where in the chunk's records, as they are once inflated.
    std::string const where =
        version_ == 1
            ? " at byte " + std::to_string(chunk_offset_ + CHUNK_PREFIX_SIZE_V1 + chunk_at_)
            : " at byte " + std::to_string(chunk_at_) + " of its records";
    // chunk_at_ still stands at the start of the record being decoded, so the position given is
    // that record's and not the failing field's.
    return fail("is damaged: " + what + " in chunk " + std::to_string(chunks_) + where);
}

// From version 2 on a chunk's records expand to CHUNK_ELEMENTS_MAX at most.
bool capture_reader::expands_within(std::uint64_t n) {
    // Version 1 is counted but not held to the limit. Four runs of 1048576 elements make exactly
    // 4194304 and still pass; one element more fails.
    chunk_elements_ += n;
    if (version_ < 2 || chunk_elements_ <= CHUNK_ELEMENTS_MAX) return true;
    return damaged("the records expand to more than " + std::to_string(CHUNK_ELEMENTS_MAX) +
                   " elements");
}

// A port code 0 to 3 names a port of the block; PORT_EXPLICIT, one that follows.
bool capture_reader::read_port(byte_cursor& in, std::uint8_t high, std::uint16_t& port) const {
    // With a base of 0x2A0, code 2 is port 0x2A2. Codes that are neither a port of the block nor
    // PORT_EXPLICIT fail below.
    if (high < wire::PORT_COUNT) {
        port = static_cast<std::uint16_t>(info_.port_base + high);
        return true;
    }
    std::span<const std::uint8_t> p;
    if (high != PORT_EXPLICIT || !in.get_bytes(2, p)) return false;
    port = le16(p.data());
    return true;
}

// The end is not handed out as an element: it goes to ending_, and the false returned here makes
// next stop. What result holds depends on the kind: an exception's code, an exit's number,
// otherwise 0.
bool capture_reader::decode_end(byte_cursor& in, std::uint8_t opb) {
    auto const high = static_cast<std::uint8_t>(opb >> 4);
    element end;
    end.kind = element_kind::end;
    end.thread = thread_;
    // The end record has no time step, so it takes the time reached by the records before it.
    end.time_us = time_us_;
    end.value = version_ == 1 ? 0 : high;
    if (version_ == 1 && high != 0)
        return damaged("the end record's op byte is " + hex_byte(opb) +
                       "; in format version 1 its high four bits are 0");
    if (version_ >= 2) {
        std::uint64_t code = 0, address = 0;
        // The range is checked before the cast, so that the kind compared below is one the format
        // names.
        if (high >= END_KINDS)
            return damaged("the end record's op byte is " + hex_byte(opb) +
                           ", an unknown kind of ending (its high four bits are 0 to " +
                           std::to_string(END_KINDS - 1) + ")");
        auto const kind = static_cast<end_kind>(high);
        bool const exception = kind == end_kind::exception || kind == end_kind::recorder_exception;
        // The reads run left to right and stop at the first failure. A code beyond 32 bits gets
        // the same message as a short record.
        if (exception && (!in.get_varint(code) || !in.get_varint(address) || code > 0xFFFFFFFFu))
            return damaged("an end record is cut short");
        if (kind == end_kind::recorder_exception) {
            std::uint8_t id = 0;
            if (!in.get_byte(id)) return damaged("an end record is cut short");
            if (!is_known_call(id))
                return damaged("an end record names call id " + hex_byte(id) +
                               ", which the format does not define");
            end.id = static_cast<call_id>(id);
        }
        if (kind == end_kind::exited && !in.get_varint(code))
            return damaged("an end record is cut short");
        end.result = static_cast<std::int64_t>(code);
        end.address = address;
    }
    // Filled before the trailing bytes are checked, so the ending is known even when that check
    // then fails.
    ending_ = std::move(end);
    return at_end_record(in.offset());
}

bool capture_reader::decode_thread(byte_cursor& in) {
    std::uint64_t index = 0, os = 0;
    if (!in.get_varint(index)) return damaged("a thread record is cut short");
    // Indexes are introduced in order. With two threads known, 0 and 1 switch to them, 2
    // introduces a third, and 3 is damage. The upper limit also keeps the index within thread_'s
    // 16 bits.
    if (index > threads_.size() || index >= THREADS_MAX)
        return damaged("a thread record names a thread before it was introduced");
    if (index == threads_.size()) {
        if (!in.get_varint(os)) return damaged("a thread record is cut short");
        threads_.push_back(os);
    }
    thread_ = static_cast<std::uint16_t>(index);
    // No element comes of this record; the loops in next and next_folded simply go on to the
    // record after it.
    chunk_at_ += in.offset();
    return true;
}

bool capture_reader::decode_block(byte_cursor& in, op o, std::uint8_t high, std::uint64_t dt) {
    std::uint64_t n = 0;
    std::span<const std::uint8_t> bytes;
    std::uint16_t port = 0;
    if (!read_port(in, high, port)) return damaged("a port record has an unknown port code");
    if (!in.get_varint(n) || n < 2 || n > BLOCK_MAX ||
        !in.get_bytes(static_cast<std::size_t>(n), bytes))
        return damaged("a block record is cut short or too long");
    if (!expands_within(n)) return false;
    block_.kind = o == op::block_in ? element_kind::port_in : element_kind::port_out;
    block_.port = port;
    block_.thread = thread_;
    block_.bytes.assign(bytes.begin(), bytes.end());
    // Counts down as next hands the bytes out; above 0 it keeps the next record from being
    // decoded.
    block_.left = static_cast<std::uint32_t>(n);
    block_.start_us = time_us_;
    block_.span_us = dt;
    // The clock jumps to the last byte's time at once. The bytes get their own times from start_us
    // and span_us.
    time_us_ += dt;
    chunk_at_ += in.offset();
    return true;
}

// Sets up a run over the last elements handed out. The history must therefore be up to date when a
// repeat record is decoded, which is why blocks, runs and pending elements are drained first.
bool capture_reader::decode_repeat(byte_cursor& in, std::uint8_t high, std::uint64_t dt) {
    std::uint64_t period = 0, n = 0, moved = 0;
    if (!in.get_varint(period) || !in.get_varint(n)) return damaged("a record is cut short");
    bool const ticks_move = version_ >= 2 && (high & REPEAT_TICKS_MOVE) != 0;
    if (ticks_move && !in.get_varint(moved)) return damaged("a record is cut short");
    // A period longer than the history has no cycle to repeat. As the history holds PERIOD_MAX
    // elements at most, this bounds the period too.
    if (period < 1 || period > static_cast<std::uint64_t>(history_.size()) || n < 2)
        return damaged("a repeat record does not fit what came before it");
    if (n > RUN_MAX)
        return damaged("a repeat record of " + std::to_string(n) + " elements (at most " +
                       std::to_string(RUN_MAX) + ")");
    if (!expands_within(n)) return false;
    run_.period = static_cast<int>(period);
    // Copies the cycle oldest first: for a period of 3, back(3), back(2) and back(1) become
    // elements 0, 1 and 2.
    for (int i = 0; i < run_.period; ++i)
        run_.cycle[static_cast<std::size_t>(i)] = history_.back(run_.period - i);
    // Without the flag moved is still 0, so the ticks stay as they are in the cycle.
    run_.ticks_moved = static_cast<std::int32_t>(unzigzag(moved));
    if (ticks_move && !is_idle_poll(run_.cycle.data(), run_.period, info_.port_base))
        return damaged("a repeat record moves the ticks of what is not an idle poll");
    run_.count = static_cast<std::uint32_t>(n);
    // Set only after the checks, so a refused record leaves no run behind. Equal to count means
    // untouched, which next_folded tests for.
    run_left_ = run_.count;
    run_.start_us = time_us_;
    run_.span_us = dt;
    time_us_ += dt;
    chunk_at_ += in.offset();
    return true;
}

// This decoder and those after it down to decode_lock fill in e but leave the clock and the chunk
// position to decode_record, which moves them once the record has been accepted.
bool capture_reader::decode_port(byte_cursor& in, op o, std::uint8_t high, element& e) {
    e.kind = o == op::port_in ? element_kind::port_in : element_kind::port_out;
    if (!read_port(in, high, e.port)) return damaged("a port record has an unknown port code");
    std::uint8_t v = 0;
    if (!in.get_byte(v)) return damaged("a record is cut short");
    e.value = v;
    return true;
}

bool capture_reader::decode_tick(byte_cursor& in, element& e) {
    std::uint64_t z = 0;
    if (!in.get_varint(z)) return damaged("a record is cut short");
    e.kind = element_kind::tick;
    // The sum wraps at 32 bits as the tick counter does: from 0xFFFFFFFE, a step of 5 gives 3.
    e.value = history_.last_tick + static_cast<std::uint32_t>(unzigzag(z));
    return true;
}

bool capture_reader::decode_sleep(byte_cursor& in, element& e) {
    std::uint64_t ms = 0;
    if (!in.get_varint(ms) || ms > 0xFFFFFFFFu) return damaged("a sleep record is wrong");
    e.kind = element_kind::sleep;
    e.value = static_cast<std::uint32_t>(ms);
    return true;
}

bool capture_reader::decode_call(byte_cursor& in, std::uint8_t high, element& e) {
    std::uint8_t id = 0;
    std::uint64_t n = 0;
    std::span<const std::uint8_t> p;
    // The payload's length is held against the bytes left in the chunk by get_bytes, before
    // anything is copied. The arguments inside are not parsed here.
    if (!in.get_byte(id) || !in.get_varint(n) || !in.get_bytes(static_cast<std::size_t>(n), p))
        return damaged("a call record is cut short");
    if (!is_known_call(id))
        return damaged("a call record names call id " + hex_byte(id) +
                       ", which the format does not define");
    e.kind = element_kind::call;
    e.id = static_cast<call_id>(id);
    e.payload.assign(p.begin(), p.end());
    e.begun = (high & CALL_BEGUN) != 0;
    return true;
}

bool capture_reader::decode_return(byte_cursor& in, element& e) {
    std::uint8_t id = 0;
    std::uint64_t z = 0;
    if (!in.get_byte(id) || !in.get_varint(z)) return damaged("a return record is cut short");
    if (!is_known_call(id))
        return damaged("a return record names call id " + hex_byte(id) +
                       ", which the format does not define");
    e.kind = element_kind::ret;
    e.id = static_cast<call_id>(id);
    // Zigzag keeps small negative results short: a stored 1 is -1 and a stored 4 is 2.
    e.result = unzigzag(z);
    return true;
}

bool capture_reader::decode_lock(byte_cursor& in, std::uint8_t high, element& e) {
    if (version_ < 2) return damaged("a record has an unknown kind");
    // Of the four high bits the lowest is LOCK_LEFT and the other three are the index: 5 (binary
    // 101) is lock 2, left. An index of 7 means that the real one follows.
    std::uint64_t index = (high >> 1) & 0x7;
    if (index == LOCK_EXPLICIT && !in.get_varint(index))
        return damaged("a lock record is cut short");
    if (index > locks_ || index >= LOCKS_MAX)
        return damaged("a lock record names a lock before it was introduced");
    // Like threads, locks are introduced in order: the first unused index adds one, and a gap is
    // refused above.
    if (index == locks_) ++locks_;
    e.kind = element_kind::lock;
    e.port = static_cast<std::uint16_t>(index);
    e.value = (high & LOCK_LEFT) != 0 ? 0 : 1;
    return true;
}

// Decodes the chunk's next record: by its op byte, with the time step all
// but the end and thread records carry.
bool capture_reader::decode_record() {
    // The cursor starts at the op byte, so in.offset() is the length of the whole record when a
    // decoder has finished.
    byte_cursor in(std::span<const std::uint8_t>(chunk_).subspan(chunk_at_));
    std::uint8_t opb = 0;
    // The result needs no check: both callers load a chunk first when this one is used up, and
    // load_chunk refuses empty ones.
    in.get_byte(opb);
    auto const o = static_cast<op>(opb & 0x0F);
    auto const high = static_cast<std::uint8_t>(opb >> 4);
    if (o == op::end) return decode_end(in, opb);
    if (o == op::thread && version_ >= 2) return decode_thread(in);
    std::uint64_t dt = 0;
    if (!in.get_varint(dt)) return damaged("a record is cut short");
    // Times only go forward: a step that would pass the clock's end is damage.
    if (dt > UINT64_MAX - time_us_) return damaged("a record's time step overflows the clock");
    if (version_ >= 2 && threads_.empty())
        return damaged("a record comes before any thread record");
    // Blocks and runs keep their own state and move the clock and position themselves; the other
    // kinds make one element below.
    switch (o) {
        case op::block_in:
        case op::block_out: return decode_block(in, o, high, dt);
        case op::repeat: return decode_repeat(in, high, dt);
        default: break;
    }
    element e;
    e.time_us = time_us_ + dt;
    e.thread = thread_;
    bool read = false;
    switch (o) {
        case op::port_in:
        case op::port_out: read = decode_port(in, o, high, e); break;
        case op::tick: read = decode_tick(in, e); break;
        case op::sleep: read = decode_sleep(in, e); break;
        case op::call: read = decode_call(in, high, e); break;
        case op::ret: read = decode_return(in, e); break;
        case op::lock: read = decode_lock(in, high, e); break;
        default: return damaged("a record has an unknown kind");
    }
    // Nothing below is reached by a damaged record, so the clock and position never pass one.
    if (!read || !expands_within(1)) return false;
    time_us_ = e.time_us;
    chunk_at_ += in.offset();
    pending_ = std::move(e);
    have_pending_ = true;
    return true;
}

element element_run::at(std::uint32_t i) const {
    element e = run_element(cycle.data(), period, count, i, ticks_moved);
    // Times are spread so that the last element lands on the run's end: 5 elements over 100 us
    // from 1000 fall at 1020, 1040 and so on to 1100.
    e.time_us = start_us + spread(span_us, i + 1, count);
    return e;
}

// Hands out one element, or returns false at the end or on damage. Each element goes into the
// history before the next record is decoded, because that record may repeat it. A block's port
// accesses skip check_calls, as they neither open nor close a call.
bool capture_reader::next(element& e) {
    while (!done_) {
        if (block_.left > 0) {
            auto const n = static_cast<std::uint32_t>(block_.bytes.size());
            std::uint32_t const i = n - block_.left;
            e = element{};
            e.kind = block_.kind;
            e.thread = block_.thread;
            e.port = block_.port;
            e.value = block_.bytes[i];
            e.time_us = block_.start_us + spread(block_.span_us, i + 1, n);
            --block_.left;
            history_.note(e);
            ++count_;
            return true;
        }
        if (run_left_ > 0) {
            e = run_.at(run_.count - run_left_);
            // A run can span threads, and the records after it belong to the thread of its last
            // element without a thread record saying so.
            thread_ = e.thread;
            --run_left_;
            if (!check_calls(e)) return false;
            history_.note(e);
            ++count_;
            return true;
        }
        if (have_pending_) {
            have_pending_ = false;
            if (!check_calls(pending_)) return false;
            e = std::move(pending_);
            history_.note(e);
            ++count_;
            return true;
        }
        // Loops rather than returning, since a thread record yields nothing to hand out.
        if (chunk_at_ >= chunk_.size() && !load_chunk()) return false;
        if (!decode_record()) return false;
    }
    return false;
}

// Like next, but gives a repeat run whole where it can: run then points at it and e is left alone.
// The pointer is to the reader's own run_, which the next repeat record overwrites.
bool capture_reader::next_folded(element& e, const element_run*& run) {
    run = nullptr;
    while (!done_ && block_.left == 0 && run_left_ == 0 && !have_pending_) {
        if (chunk_at_ >= chunk_.size() && !load_chunk()) return false;
        if (!decode_record()) return false;
    }
    if (done_) return false;
    // Only an untouched run is taken whole; one that next has begun is finished element by
    // element. A run whose returns do not fit also goes through next, which hands out its good
    // part and fails at the exact return.
    if (run_left_ > 0 && run_left_ == run_.count && calls_of_run_fit()) {
        take_whole_run();
        run = &run_;
        return true;
    }
    return next(e);
}

// Whether every return of the run finds its call open: per call id and
// thread, the count open before the run, moved by each cycle's calls less
// its returns, must not go below 0 in any cycle. The lowest point of the
// run is in its first cycle when a cycle opens as many as it closes or
// more, in its last whole cycle or the cut one otherwise.
bool capture_reader::calls_of_run_fit() const {
    auto const q = static_cast<std::int64_t>(run_.whole_cycles());
    std::uint32_t const r = run_.rest();
    // Only ids that return in the cycle can bring their count below 0, so the rest are passed
    // over.
    for (int k = 0; k < run_.period; ++k) {
        const element& key_e = run_.cycle[static_cast<std::size_t>(k)];
        if (key_e.kind != element_kind::ret) continue;
        auto const key = std::make_pair(key_e.thread, static_cast<std::uint8_t>(key_e.id));
        auto const it = open_calls_.find(key);
        std::int64_t const before =
            it == open_calls_.end() ? 0 : static_cast<std::int64_t>(it->second);
        // step is a cycle's net change, low its lowest point, and low_rest the lowest point within
        // the first r elements, for the cut cycle.
        std::int64_t step = 0, low = 0, low_rest = 0;
        for (int i = 0; i < run_.period; ++i) {
            const element& c = run_.cycle[static_cast<std::size_t>(i)];
            if ((c.kind != element_kind::call && c.kind != element_kind::ret) ||
                std::make_pair(c.thread, static_cast<std::uint8_t>(c.id)) != key)
                continue;
            step += c.kind == element_kind::call ? 1 : -1;
            low = std::min(low, step);
            if (static_cast<std::uint32_t>(i) < r) low_rest = low;
        }
        // For a cycle with one return and no call, step and low are -1. With 3 whole cycles and 2
        // calls open, 2 - 2 - 1 is -1 and the run is refused; with 3 open it comes to 0 and fits.
        if (q > 0 && before + (step >= 0 ? 0 : (q - 1) * step) + low < 0) return false;
        // The cut cycle starts from the count after q whole ones. For a return and a tick repeated
        // to 5 elements with 2 calls open, the whole cycles end at 0, and only this check catches
        // the fifth element's return.
        if (r > 0 && before + q * step + low_rest < 0) return false;
    }
    return true;
}

// Hands the whole run on at once: the calls it leaves open, the history of
// its last elements, the thread and count as handing it out one by one would.
void capture_reader::take_whole_run() {
    // What the run moves each call id's open count by, summed before it is
    // applied, so that a return ahead of its call in the cycle never takes
    // the count below what calls_of_run_fit saw it reach.
    std::map<std::pair<std::uint16_t, std::uint8_t>, std::int64_t> moved;
    for (int i = 0; i < run_.period; ++i) {
        const element& c = run_.cycle[static_cast<std::size_t>(i)];
        if (c.kind != element_kind::call && c.kind != element_kind::ret) continue;
        // The cut cycle makes the elements at its front occur once more than the others, so calls
        // and returns of one id need not balance.
        auto const times = static_cast<std::int64_t>(run_.times(i));
        moved[std::make_pair(c.thread, static_cast<std::uint8_t>(c.id))] +=
            c.kind == element_kind::call ? times : -times;
    }
    for (const auto& [key, by] : moved) {
        std::uint64_t& open = open_calls_[key];
        // Added as signed numbers because by may be negative; calls_of_run_fit has shown that the
        // sum does not fall below 0.
        open = static_cast<std::uint64_t>(static_cast<std::int64_t>(open) + by);
        // Also clears the key that the lookup above creates when a run opens and closes a call
        // equally often.
        if (open == 0) open_calls_.erase(key);
    }
    // The history keeps no more than PERIOD_MAX elements, so noting the last 8 of a million leaves
    // the same state as noting them all. A cycle is at most that long, so a tick read in it is
    // among them and last_tick comes out right.
    std::uint32_t const kept = std::min<std::uint32_t>(run_.count, PERIOD_MAX);
    for (std::uint32_t i = run_.count - kept; i < run_.count; ++i) history_.note(run_.at(i));
    thread_ = run_.at(run_.count - 1).thread;
    count_ += run_.count;
    // Marks the run as handed out, but leaves run_ itself filled for the caller of next_folded to
    // read.
    run_left_ = 0;
}

}  // namespace korvid::capture
