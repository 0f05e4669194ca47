// The capture reader.
#include "capture/reader.h"

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "wire/protocol.h"

namespace korvid::capture {
namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0] | p[1] << 8 | p[2] << 16) |
           static_cast<std::uint32_t>(p[3]) << 24;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

std::string hex_byte(std::uint8_t v) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", v);
    return text;
}

std::string reason(int error) { return std::strerror(error != 0 ? error : EIO); }

// What a repeat record may fold: accesses, tick reads and sleeps, and the
// poll's call and return, which carry nothing. Any other call repeated would
// hand out its payload over and over from a few bytes of the file.
bool may_repeat(const element& e) {
    if (e.is_machine()) return true;
    return (e.kind == element_kind::call || e.kind == element_kind::ret) &&
           e.id == call_id::slot_0 && e.payload.empty();
}

}  // namespace

std::unique_ptr<capture_reader> capture_reader::open(const std::string& path, std::string& error) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        error = "the capture '" + path + "' is a folder, not a file";
        return nullptr;
    }
    errno = 0;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        error = "can't open the capture '" + path + "': " + reason(errno);
        return nullptr;
    }
    auto r = std::unique_ptr<capture_reader>(new capture_reader(f, path));
    std::uint8_t prefix[FILE_PREFIX_SIZE];
    errno = 0;
    std::size_t const got = std::fread(prefix, 1, sizeof prefix, f);
    if (got < sizeof prefix && std::ferror(f)) {
        error = "can't read the capture '" + path + "': " + reason(errno);
        return nullptr;
    }
    if (got < FILE_MAGIC.size() || std::memcmp(prefix, FILE_MAGIC.data(), FILE_MAGIC.size()) != 0) {
        error = path + " is not a KORVID capture (it does not begin with the capture's magic)";
        return nullptr;
    }
    if (got < sizeof prefix) {
        error = path + " is truncated: the file ends inside its header";
        return nullptr;
    }
    r->version_ = le16(prefix + 8);
    if (r->version_ != FORMAT_VERSION) {
        error = path + " is a capture of format version " + std::to_string(r->version_) +
                "; this program reads version " + std::to_string(FORMAT_VERSION);
        return nullptr;
    }
    if (std::uint16_t const flags = le16(prefix + 10); flags != 0) {
        char text[8];
        std::snprintf(text, sizeof text, "%04X", flags);
        error = path + " is damaged: its flags are " + text + ", and format version " +
                std::to_string(FORMAT_VERSION) + " defines none";
        return nullptr;
    }
    std::uint32_t const text_len = le32(prefix + 12);
    std::uint32_t const text_crc = le32(prefix + 16);
    if (text_len > HEADER_TEXT_MAX) {
        error = path + " is damaged: its header claims " + std::to_string(text_len) + " bytes";
        return nullptr;
    }
    std::string text(text_len, '\0');
    errno = 0;
    if (std::fread(text.data(), 1, text_len, f) != text_len) {
        error = std::ferror(f) ? "can't read the capture '" + path + "': " + reason(errno)
                               : path + " is truncated: the file ends inside its header";
        return nullptr;
    }
    if (crc32({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}) != text_crc) {
        error = path + " is damaged: its header fails its CRC check";
        return nullptr;
    }
    if (std::string const bad = parse_header_text(text, r->info_); !bad.empty()) {
        error = path + " is damaged: " + bad;
        return nullptr;
    }
    r->file_offset_ = FILE_PREFIX_SIZE + text_len;
    r->history_.last_tick = r->info_.start_tick;
    return r;
}

capture_reader::~capture_reader() {
    if (file_ != nullptr) std::fclose(file_);
}

bool capture_reader::fail(const std::string& what) {
    error_ = path_ + " " + what + " (after " + std::to_string(count_) + " elements)";
    done_ = true;
    return false;
}

std::string capture_reader::read_failure(std::uint64_t at) {
    return "can't be read at byte " + std::to_string(at) + ": " + reason(errno);
}

bool capture_reader::load_chunk() {
    std::uint8_t prefix[CHUNK_PREFIX_SIZE];
    errno = 0;
    std::size_t const got = std::fread(prefix, 1, sizeof prefix, file_);
    if (got < sizeof prefix && std::ferror(file_)) return fail(read_failure(file_offset_ + got));
    if (got == 0)
        return fail(
            "is truncated: it ends without the recorder's end record, so the host stopped "
            "before it closed the capture; everything before this point is intact");
    if (got < sizeof prefix)
        return fail("is truncated: it ends inside the prefix of chunk " +
                    std::to_string(chunks_ + 1) + " at byte " + std::to_string(file_offset_));
    std::uint32_t const len = le32(prefix);
    std::uint32_t const crc = le32(prefix + 4);
    if (len == 0 || len > CHUNK_PAYLOAD_MAX)
        return fail("is damaged: chunk " + std::to_string(chunks_ + 1) + " at byte " +
                    std::to_string(file_offset_) + " claims " + std::to_string(len) +
                    " bytes (1 to " + std::to_string(CHUNK_PAYLOAD_MAX) + ")");
    chunk_.resize(len);
    errno = 0;
    std::size_t const body = std::fread(chunk_.data(), 1, len, file_);
    if (body < len && std::ferror(file_))
        return fail(read_failure(file_offset_ + CHUNK_PREFIX_SIZE + body));
    if (body < len)
        return fail("is truncated: chunk " + std::to_string(chunks_ + 1) + " at byte " +
                    std::to_string(file_offset_) + " is cut off after " + std::to_string(body) +
                    " of its " + std::to_string(len) + " bytes");
    if (crc32(chunk_) != crc)
        return fail("is damaged: chunk " + std::to_string(chunks_ + 1) + " at byte " +
                    std::to_string(file_offset_) + " fails its CRC check");
    chunk_offset_ = file_offset_;
    file_offset_ += CHUNK_PREFIX_SIZE + len;
    chunk_at_ = 0;
    ++chunks_;
    return true;
}

// The end record must be the last record of the last chunk, and the file
// must end after it: anything more is damage, a second capture joined to
// this one most of all.
bool capture_reader::at_end_record(std::uint8_t opb) {
    std::uint64_t const at = chunk_offset_ + CHUNK_PREFIX_SIZE + chunk_at_;
    if (opb != static_cast<std::uint8_t>(op::end))
        return fail("is damaged: the end record's op byte is " + hex_byte(opb) +
                    "; its high four bits must be 0, in chunk " + std::to_string(chunks_) +
                    " at byte " + std::to_string(at));
    ++chunk_at_;
    if (chunk_at_ < chunk_.size())
        return fail("is damaged: " + std::to_string(chunk_.size() - chunk_at_) +
                    " bytes follow the recorder's end record in chunk " + std::to_string(chunks_) +
                    " at byte " + std::to_string(at));
    return check_after_end();
}

bool capture_reader::check_after_end() {
    std::uint8_t head[FILE_MAGIC.size()];
    errno = 0;
    std::size_t const got = std::fread(head, 1, sizeof head, file_);
    if (got < sizeof head && std::ferror(file_)) return fail(read_failure(file_offset_ + got));
    if (got == 0) {
        done_ = true;  // the clean end
        return false;
    }
    std::string const from = std::to_string(file_offset_);
    if (got == sizeof head && std::memcmp(head, FILE_MAGIC.data(), sizeof head) == 0)
        return fail("is damaged: a second capture begins at byte " + from +
                    ", after the recorder's end record (were two captures joined?)");
    // How much follows, where the file can say it without reading it all.
    std::error_code ec;
    auto const size = std::filesystem::file_size(path_, ec);
    if (!ec && size > file_offset_)
        return fail("is damaged: " + std::to_string(size - file_offset_) +
                    " bytes follow the recorder's end record, from byte " + from);
    return fail("is damaged: more bytes follow the recorder's end record, from byte " + from);
}

// Every call must be one the format knows; every return must follow a call
// of its id that has not returned yet.
bool capture_reader::check_calls(const element& e) {
    if (e.kind != element_kind::call && e.kind != element_kind::ret) return true;
    auto const id = static_cast<std::uint8_t>(e.id);
    std::uint64_t& open = open_calls_[id];
    if (e.kind == element_kind::call) {
        if (has_return(e.id)) ++open;
        return true;
    }
    if (open == 0)
        return fail(std::string("is damaged: a return from ") + call_name(e.id) +
                    " follows no call of it, in chunk " + std::to_string(chunks_));
    --open;
    return true;
}

// Decodes one record of the chunk into pending_, or starts a run or a block.
bool capture_reader::decode_record() {
    byte_cursor in(std::span<const std::uint8_t>(chunk_).subspan(chunk_at_));
    auto const bad = [&](const std::string& what) {
        return fail("is damaged: " + what + " in chunk " + std::to_string(chunks_) + " at byte " +
                    std::to_string(chunk_offset_ + CHUNK_PREFIX_SIZE + chunk_at_));
    };
    std::uint8_t opb = 0;
    std::uint64_t dt = 0;
    in.get_byte(opb);
    auto const o = static_cast<op>(opb & 0x0F);
    std::uint8_t const high = static_cast<std::uint8_t>(opb >> 4);
    if (o == op::end) return at_end_record(opb);
    bool const takes_port =
        o == op::port_in || o == op::port_out || o == op::block_in || o == op::block_out;
    if (!takes_port && high != 0 && o >= op::tick && o <= op::ret)
        return bad("a record of kind " + std::to_string(static_cast<int>(o)) +
                   " has port bits in its op byte " + hex_byte(opb));
    if (!in.get_varint(dt)) return bad("a record is cut short");
    // A port code 0 to 3 names a port of the block; PORT_EXPLICIT, one that follows.
    auto const read_port = [&](std::uint16_t& port) {
        if (high < wire::PORT_COUNT) {
            port = static_cast<std::uint16_t>(info_.port_base + high);
            return true;
        }
        std::span<const std::uint8_t> p;
        if (high != PORT_EXPLICIT || !in.get_bytes(2, p)) return false;
        port = le16(p.data());
        return true;
    };
    element e;
    e.time_us = time_us_ + dt;
    switch (o) {
        case op::block_in:
        case op::block_out: {
            std::uint64_t n = 0;
            std::span<const std::uint8_t> bytes;
            if (!read_port(e.port)) return bad("a port record has an unknown port code");
            if (e.port != static_cast<std::uint16_t>(info_.port_base + wire::PORT_DATA))
                return bad("a block record names a port other than the data port");
            if (!in.get_varint(n)) return bad("a block record is cut short");
            if (n < 2 || n > BLOCK_MAX)
                return bad("a block record holds " + std::to_string(n) + " bytes (2 to " +
                           std::to_string(BLOCK_MAX) + ")");
            if (!in.get_bytes(static_cast<std::size_t>(n), bytes))
                return bad("a block record is cut short");
            block_.kind = o == op::block_in ? element_kind::port_in : element_kind::port_out;
            block_.port = e.port;
            block_.bytes.assign(bytes.begin(), bytes.end());
            block_.left = static_cast<std::uint32_t>(n);
            block_.start_us = time_us_;
            block_.span_us = dt;
            time_us_ += dt;
            chunk_at_ += in.offset();
            return true;
        }
        case op::port_in:
        case op::port_out: {
            e.kind = o == op::port_in ? element_kind::port_in : element_kind::port_out;
            if (!read_port(e.port)) return bad("a port record has an unknown port code");
            std::uint8_t v = 0;
            if (!in.get_byte(v)) return bad("a record is cut short");
            e.value = v;
            break;
        }
        case op::tick: {
            std::uint64_t z = 0;
            if (!in.get_varint(z)) return bad("a record is cut short");
            if (z > 0xFFFFFFFFu) return bad("a tick record moves the tick by more than 32 bits");
            e.kind = element_kind::tick;
            e.value = history_.last_tick + static_cast<std::uint32_t>(unzigzag(z));
            break;
        }
        case op::sleep: {
            std::uint64_t ms = 0;
            if (!in.get_varint(ms) || ms > 0xFFFFFFFFu) return bad("a sleep record is wrong");
            e.kind = element_kind::sleep;
            e.value = static_cast<std::uint32_t>(ms);
            break;
        }
        case op::repeat: {
            std::uint64_t period = 0, n = 0;
            if (!in.get_varint(period) || !in.get_varint(n)) return bad("a record is cut short");
            if (period < 1 || period > static_cast<std::uint64_t>(PERIOD_MAX))
                return bad("a repeat record has period " + std::to_string(period) + " (1 to " +
                           std::to_string(PERIOD_MAX) + ")");
            if (period > static_cast<std::uint64_t>(history_.size()))
                return bad("a repeat record of period " + std::to_string(period) + " follows " +
                           std::to_string(history_.size()) + " elements");
            if (n < 2 || n > RUN_MAX)
                return bad("a repeat record counts " + std::to_string(n) + " elements (2 to " +
                           std::to_string(RUN_MAX) + ")");
            run_.period = static_cast<int>(period);
            for (int i = 0; i < run_.period; ++i) {
                const element& c = history_.back(run_.period - i);
                if (!may_repeat(c))
                    return bad(std::string("a repeat record repeats ") + describe(c, 0) +
                               "; a run repeats no call but the poll");
                run_.cycle[static_cast<std::size_t>(i)] = c;
            }
            run_.count = static_cast<std::uint32_t>(n);
            run_.left = run_.count;
            run_.start_us = time_us_;
            run_.span_us = dt;
            time_us_ += dt;
            chunk_at_ += in.offset();
            return true;
        }
        case op::call: {
            std::uint8_t id = 0;
            std::uint64_t n = 0;
            std::span<const std::uint8_t> p;
            if (!in.get_byte(id) || !in.get_varint(n) ||
                !in.get_bytes(static_cast<std::size_t>(n), p))
                return bad("a call record is cut short");
            if (!is_known_call(id))
                return bad("a call record names call id " + hex_byte(id) +
                           ", which the format does not define");
            e.kind = element_kind::call;
            e.id = static_cast<call_id>(id);
            e.payload.assign(p.begin(), p.end());
            break;
        }
        case op::ret: {
            std::uint8_t id = 0;
            std::uint64_t z = 0;
            if (!in.get_byte(id) || !in.get_varint(z)) return bad("a return record is cut short");
            if (!is_known_call(id) || !has_return(static_cast<call_id>(id)))
                return bad("a return record names call id " + hex_byte(id) +
                           ", which has no return in the format");
            e.kind = element_kind::ret;
            e.id = static_cast<call_id>(id);
            e.result = unzigzag(z);
            break;
        }
        default: return bad("a record has an unknown kind (op byte " + hex_byte(opb) + ")");
    }
    time_us_ = e.time_us;
    chunk_at_ += in.offset();
    pending_ = std::move(e);
    have_pending_ = true;
    return true;
}

bool capture_reader::next(element& e) {
    while (!done_) {
        if (block_.left > 0) {
            auto const n = static_cast<std::uint32_t>(block_.bytes.size());
            std::uint32_t const i = n - block_.left;
            e = element{};
            e.kind = block_.kind;
            e.port = block_.port;
            e.value = block_.bytes[i];
            e.time_us = block_.start_us + block_.span_us * (i + 1) / n;
            --block_.left;
            history_.note(e);
            ++count_;
            return true;
        }
        if (run_.left > 0) {
            std::uint32_t const i = run_.count - run_.left;
            e = run_.cycle[i % static_cast<std::uint32_t>(run_.period)];
            e.time_us = run_.start_us + run_.span_us * (i + 1) / run_.count;
            --run_.left;
            if (!check_calls(e)) return false;
            history_.note(e);
            ++count_;
            return true;
        }
        if (chunk_at_ >= chunk_.size() && !load_chunk()) return false;
        if (!decode_record()) return false;
        if (have_pending_) {
            have_pending_ = false;
            if (!check_calls(pending_)) return false;
            e = std::move(pending_);
            history_.note(e);
            ++count_;
            return true;
        }
    }
    return false;
}

}  // namespace korvid::capture
