// A capture whose texts carry what a capture made by a hostile hand could:
// a terminal escape sequence, bytes that are not UTF-8, DEL, a C1 control,
// a quote and an angle bracket, in every header value (driver, host, clock,
// the module's name, version, commit, size and hash, a key of another
// recorder's) and in the names the board's bytes carry (a file request's
// name, a read request's two texts). planted_escape.cmake decodes it to
// every output and checks each.
//
//   planted_escape CAPTURE           writes the capture
//   planted_escape --check FILE...   each file holds text a person may be
//                                    shown: UTF-8 without control bytes but
//                                    the line feed (exit status 1 if not)
//   planted_escape --check-pcapng FILE
//                                    every option of every block (the
//                                    comments, the names) is such text
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "capture/writer.h"
#include "wire/protocol.h"

namespace {

using namespace korvid::capture;

// Each planted text: an OSC sequence with its BEL, a byte that is never
// UTF-8, a lead byte without its continuation, a quote, an angle bracket,
// DEL and a C1 control (CSI, as UTF-8).
std::string planted(std::string_view what) {
    return std::string("\x1b]0;") + std::string(what) + "\x07 \xff\xc3 \"<b>\" \x7f\xc2\x9b" +
           "31m";
}

// The length of the valid UTF-8 sequence at text[i] that is no control
// character, or 0.
std::size_t shown_length(const std::string& text, std::size_t i) {
    auto const b = [&](std::size_t k) {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u;
    };
    auto const cont = [&](std::size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return b(k) >= lo && b(k) <= hi;
    };
    unsigned const c = b(0);
    if (c == '\n' || (c >= 0x20 && c < 0x7F)) return 1;
    if (c == 0xC2) return cont(1, 0xA0) ? 2 : 0;  // U+0080 to U+009F are controls
    if (c >= 0xC3 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Whether text is shown safely; if not, says where to stderr.
bool shown_safely(const std::string& text, const std::string& what) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t const n = shown_length(text, i);
        if (n == 0) {
            std::fprintf(stderr, "%s: byte %02X at %zu is a control byte or not UTF-8\n",
                         what.c_str(), static_cast<unsigned char>(text[i]), i);
            return false;
        }
        i += n;
    }
    return true;
}

std::string file_bytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le(const std::string& b, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(b.at(at + static_cast<std::size_t>(i)));
    return v;
}

// The options of each block of a pcapng file: after the section header's
// 16 fixed bytes (24 with its type and length), the interface's 8 (16), and
// an enhanced packet's 20 (28) and its padded packet.
bool pcapng_options_shown_safely(const char* path) {
    std::string const b = file_bytes(path);
    bool ok = !b.empty();
    std::size_t options = 0;
    for (std::size_t at = 0; at + 12 <= b.size();) {
        std::uint32_t const type = le(b, at, 4);
        std::uint32_t const total = le(b, at + 4, 4);
        if (total < 12 || at + total > b.size()) {
            std::fprintf(stderr, "%s: a block of %u bytes at %zu\n", path, total, at);
            return false;
        }
        std::size_t from = type == 0x0A0D0D0A ? 24 : type == 1 ? 16 : 0;
        if (type == 6) from = 28 + (le(b, at + 20, 4) + 3) / 4 * 4;
        for (std::size_t o = at + from; from > 0 && o + 4 <= at + total - 4;) {
            std::uint32_t const code = le(b, o, 2);
            std::uint32_t const length = le(b, o + 2, 2);
            if (code == 0) break;
            // epb_flags is a number, not text.
            if (!(type == 6 && code == 2))
                ok = shown_safely(b.substr(o + 4, length),
                                  std::string(path) + " option " + std::to_string(code)) &&
                     ok;
            ++options;
            o += 4 + (length + 3) / 4 * 4;
        }
        at += total;
    }
    std::printf("%zu options\n", options);
    return ok && options > 0;
}

// The accesses of a frame through the data port, header first.
struct traffic {
    capture_writer& w;
    std::uint64_t time = 0;

    void access(int offset, bool out, std::uint8_t value) {
        element e;
        e.kind = out ? element_kind::port_out : element_kind::port_in;
        e.time_us = ++time;
        e.port = static_cast<std::uint16_t>(korvid::wire::DEFAULT_BASE + offset);
        e.value = value;
        w.write(e, 1);
    }
    void frame(bool out, std::uint8_t mnum, const std::vector<std::uint8_t>& data) {
        auto const len = static_cast<std::uint16_t>(data.size());
        std::vector<std::uint8_t> bytes = {
            mnum, korvid::wire::checksum(data),        0xF0,
            0xAD, static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
        bytes.insert(bytes.end(), data.begin(), data.end());
        for (std::uint8_t b : bytes) access(korvid::wire::PORT_DATA, out, b);
    }
    void attention() { access(korvid::wire::PORT_FLAGS, false, korvid::wire::ATTN); }
    void status(std::uint8_t s) { access(korvid::wire::PORT_CMD_STATUS, false, s); }
    void command(std::uint8_t c) { access(korvid::wire::PORT_CMD_STATUS, true, c); }
};

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

int write_capture(const char* path) {
    capture_info info;
    info.port_base = korvid::wire::DEFAULT_BASE;
    info.driver = planted("a driver");
    info.host = planted("a host");
    // Its clock is still named: the decode finds the counter in it.
    info.clock = planted("microseconds of the performance counter");
    info.extra = {{"module_file", planted("KORVID.dll")},
                  {"module_version", planted("0.1\r0.0")},
                  {"module_commit", planted("commit")},
                  {"module_size", "29696"},
                  {"module_sha256", planted("unknown\x08\x08")},
                  {planted("another recorder's key"), planted("its value")}};
    std::string error;
    auto w = capture_writer::create(path, info, error);
    if (!w) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    using namespace korvid::wire;
    traffic t{*w};
    // The board asks for a file by a planted name.
    std::vector<std::uint8_t> request = {MSG_FILE_REQ_A};
    for (std::uint8_t b : bytes_of(planted("kernel.bin"))) request.push_back(b);
    request.push_back(0);
    t.attention();
    t.status(ST_MSG_READY);
    t.frame(false, 0, request);
    t.command(CMD_MSG_READ);
    t.attention();
    t.status(ST_END);
    t.command(CMD_END);
    // A read request whose two texts are planted (16 bytes each).
    std::vector<std::uint8_t> read(44, 0);
    read[0] = REQ_READ;
    read[5] = 16;
    std::string const first = "\x1b[2J\xff<\"'\\\xc2\x9b";
    std::string const second = "\x07\xc3>a";
    std::copy(first.begin(), first.end(), read.begin() + 12);
    std::copy(second.begin(), second.end(), read.begin() + 28);
    t.frame(true, 1, read);
    t.command(CMD_MSG_WRITTEN);
    t.attention();
    t.status(ST_ACCEPTED);
    t.command(CMD_END);
    t.attention();
    t.status(ST_END);
    w->close();
    return w->ok() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string const mode = argc > 1 ? argv[1] : "";
    if (mode == "--check" && argc > 2) {
        bool ok = true;
        for (int i = 2; i < argc; ++i) ok = shown_safely(file_bytes(argv[i]), argv[i]) && ok;
        return ok ? 0 : 1;
    }
    if (mode == "--check-pcapng" && argc == 3) return pcapng_options_shown_safely(argv[2]) ? 0 : 1;
    if (argc == 2 && !mode.starts_with("--")) return write_capture(argv[1]);
    std::fprintf(stderr, "usage: %s CAPTURE | --check FILE... | --check-pcapng FILE\n", argv[0]);
    return 2;
}
