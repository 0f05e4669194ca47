// The pcapng blocks and the packet of each message.
#include "wire/pcapng_writer.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace korvid::wire {
namespace {

// pcapng's own fields are in the byte order of the machine that writes them
// (little-endian here, told by the section's byte-order magic); the packet's
// prefix is big-endian, as the frame's length is.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v));
    out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void be16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void be32(std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void pad4(std::string& out) {
    while (out.size() % 4 != 0) out.push_back('\0');
}

// One pcapng block: type, total length, body, total length again.
void block(std::ostream& out, std::uint32_t type, std::string body) {
    pad4(body);
    std::string b;
    put32(b, type);
    put32(b, static_cast<std::uint32_t>(body.size() + 12));
    b += body;
    put32(b, static_cast<std::uint32_t>(body.size() + 12));
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

void option(std::string& body, std::uint16_t code, const std::string& value) {
    put16(body, code);
    put16(body, static_cast<std::uint16_t>(value.size()));
    body += value;
    pad4(body);
}

}  // namespace

pcapng_writer::pcapng_writer(std::ostream& out, std::uint16_t base, time_clock clock)
    : out_(out), base_(base) {
    std::string shb;
    put32(shb, 0x1A2B3C4D);
    put16(shb, 1);
    put16(shb, 0);
    put32(shb, 0xFFFFFFFF);  // section length not given
    put32(shb, 0xFFFFFFFF);
    option(shb, 1, std::string("times: ") + clock_name(clock) + ", microseconds");  // opt_comment
    option(shb, 4, "korvid-host capture decoder");                                  // shb_userappl
    put32(shb, 0);
    block(out_, 0x0A0D0D0A, shb);

    std::string idb;
    put16(idb, static_cast<std::uint16_t>(LINKTYPE_USER0));
    put16(idb, 0);
    put32(idb, 0);
    char name[32];
    std::snprintf(name, sizeof name, "korvid port block %X", base_);
    option(idb, 2, name);  // if_name
    put32(idb, 0);
    block(out_, 1, idb);
}

// The packet: a 19-byte prefix, big-endian (version, direction, flags,
// handshake steps, port base, message number, accesses, attempts, request
// code, kind, host thread), two bytes per handshake step, then the frame.
void pcapng_writer::on_message(const exchange& x, const message_view& m) {
    ++number_;
    std::size_t const steps = std::min<std::size_t>(m.handshake.size(), 255);
    std::string p;
    p.push_back(static_cast<char>(PACKET_VERSION));
    p.push_back(static_cast<char>(m.outgoing ? 0 : 1));
    p.push_back(static_cast<char>(m.complete ? 0 : 1));
    p.push_back(static_cast<char>(steps));
    be16(p, base_);
    be32(p, number_);
    be32(p, static_cast<std::uint32_t>(x.accesses));
    p.push_back(static_cast<char>(std::min<std::uint16_t>(m.attempts, 255)));
    p.push_back(static_cast<char>(m.request_code));
    p.push_back(static_cast<char>(x.kind));
    be16(p, static_cast<std::uint16_t>(x.thread + 1));  // numbered from 1, as the trace's
    for (std::size_t i = 0; i < steps; ++i) {
        p.push_back(static_cast<char>(m.handshake[i].command ? 0 : 1));
        p.push_back(static_cast<char>(m.handshake[i].code));
    }
    p.append(m.header.begin(), m.header.end());
    p.append(m.data.begin(), m.data.end());

    std::string epb;
    put32(epb, 0);  // interface
    put32(epb, static_cast<std::uint32_t>(m.time_us >> 32));
    put32(epb, static_cast<std::uint32_t>(m.time_us));
    put32(epb, static_cast<std::uint32_t>(p.size()));
    put32(epb, static_cast<std::uint32_t>(p.size()));
    epb += p;
    pad4(epb);
    std::string flags;
    put32(flags, m.outgoing ? 2U : 1U);  // epb_flags: outbound, inbound
    option(epb, 2, flags);
    put32(epb, 0);
    block(out_, 6, epb);
}

pcapng_decoder::pcapng_decoder(std::ostream& out, std::uint16_t base, time_clock clock)
    : writer_(out, base, clock), decoder_(base, writer_, false) {
    decoder_.keep_messages();
}

void write_pcapng(std::ostream& out, std::uint16_t base, std::span<const port_access> log,
                  time_clock clock) {
    pcapng_decoder d(out, base, clock);
    for (const port_access& a : log) d.feed(a);
    d.finish();
}

}  // namespace korvid::wire
