// Reading a capture whole, finding its messages, and the pcapng writer.
#include "capture/decode.h"

#include <array>
#include <memory>

#include "capture/reader.h"
#include "wire/protocol.h"

namespace korvid::capture {
namespace {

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

// ---- Finding messages in the accesses --------------------------------------------------------

std::size_t message_finder::wanted() const {
    if (m_.frame.size() < wire::HEADER_SIZE) return wire::HEADER_SIZE;
    std::size_t const len = static_cast<std::size_t>(m_.frame[4] << 8 | m_.frame[5]);
    return wire::HEADER_SIZE + (m_.outgoing ? len : std::min<std::size_t>(len, wire::RX_DATA_MAX));
}

void message_finder::close() {
    if (phase_ == phase::none) return;
    phase_ = phase::none;
    m_.complete = m_.frame.size() >= wire::HEADER_SIZE && m_.frame.size() == wanted();
    if (m_.frame.size() > wire::HEADER_SIZE) {
        std::uint8_t const mnum = m_.frame[0];
        std::uint8_t const code = m_.frame[wire::HEADER_SIZE];
        if (m_.outgoing && mnum >= 1 && mnum < wire::ANSWER_BIT) tag_code_[mnum] = code;
    }
    if (!m_.outgoing && !m_.frame.empty() && m_.frame[0] > wire::ANSWER_BIT)
        m_.request_code = tag_code_[m_.frame[0] & 0x7F];
    wire_message done = std::move(m_);
    m_ = {};
    out_(std::move(done));
}

void message_finder::start(bool outgoing, const wire::port_access& a) {
    close();
    phase_ = phase::frame;
    m_.outgoing = outgoing;
    m_.time_us = a.time_us;
    if (!outgoing && announced_) {
        m_.handshake.push_back({false, wire::ST_MSG_READY});
        m_.accesses = announce_accesses_;
    }
    announced_ = false;
}

void message_finder::feed(const wire::port_access& a) {
    if (a.port < base_ || a.port - base_ >= wire::PORT_COUNT) return;
    auto const offset = static_cast<std::uint8_t>(a.port - base_);
    if (phase_ != phase::none) m_.accesses += a.repeat;
    if (announced_) announce_accesses_ += a.repeat;

    if (offset == wire::PORT_DATA) {
        if (draining_) return;
        bool const continues =
            phase_ == phase::frame && m_.outgoing == a.write && m_.frame.size() < wanted();
        if (!continues) start(a.write, a);
        if (phase_ == phase::frame && m_.accesses == 0) m_.accesses = 1;
        m_.frame.push_back(a.value);
        return;
    }
    if (offset != wire::PORT_CMD_STATUS) return;

    if (a.write) {
        switch (a.value) {
            case wire::CMD_BOOT_DRAIN:
                close();
                draining_ = true;
                return;
            case wire::CMD_DRAIN_DONE: draining_ = false; return;
            case wire::CMD_RESET:
                close();
                announced_ = false;
                return;
            case wire::CMD_BOOT_HELLO: close(); return;
            default: break;
        }
        if (phase_ == phase::none) return;
        m_.handshake.push_back({true, a.value});
        if (a.value == wire::CMD_MSG_WRITTEN) ++m_.attempts;
        if (phase_ == phase::end_due) {
            close();  // the receive's closing CMD_END
            return;
        }
        phase_ = a.value == wire::CMD_END && m_.outgoing ? phase::ack_due : phase::handshake;
        return;
    }
    // A status read.
    if (phase_ == phase::none || phase_ == phase::end_due) {
        if (phase_ == phase::end_due) close();
        if (a.value == wire::ST_MSG_READY) {
            announced_ = true;
            announce_accesses_ = 2;  // the flag read that showed ATTN and this read
        }
        return;
    }
    m_.handshake.push_back({false, a.value});
    if (phase_ == phase::ack_due) {
        close();  // the send's acknowledgement
        return;
    }
    if (!m_.outgoing && phase_ == phase::handshake) {
        // The receive's closing status: ST_END is answered with CMD_END.
        if (a.value == wire::ST_END) {
            phase_ = phase::end_due;
        } else {
            close();
        }
    }
}

decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header) {
    decoded_capture d;
    std::unique_ptr<capture_reader> r = capture_reader::open(path, d.error);
    opened = r != nullptr;
    if (!r) return d;
    d.info = r->info();
    if (on_header) on_header(d.info);
    std::uint16_t const flags = static_cast<std::uint16_t>(d.info.port_base + wire::PORT_FLAGS);
    wire::port_access last;
    bool have_last = false;
    element e;
    while (r->next(e)) {
        if (e.kind == element_kind::lock) {
            if (e.value != 0) ++d.locks;
            continue;
        }
        if (!e.is_machine()) {
            ++d.calls;
            continue;
        }
        ++d.elements;
        if (e.kind != element_kind::port_in && e.kind != element_kind::port_out) continue;
        bool const write = e.kind == element_kind::port_out;
        auto const v = static_cast<std::uint8_t>(e.value);
        if (have_last && !write && !last.write && e.port == flags && last.port == flags &&
            last.value == v) {
            ++last.repeat;
            continue;
        }
        if (have_last) each_access(last);
        last = {e.time_us, e.port, write, v, 1};
        have_last = true;
    }
    if (have_last) each_access(last);
    d.error = r->error();
    d.threads = r->threads();
    d.ending = r->ending();
    return d;
}

decoded_capture read_capture(const std::string& path, bool& opened) {
    std::vector<wire::port_access> accesses;
    decoded_capture d =
        stream_capture(path, opened, [&](const wire::port_access& a) { accesses.push_back(a); });
    d.accesses = std::move(accesses);
    return d;
}

std::vector<wire_message> messages_of(std::uint16_t base,
                                      std::span<const wire::port_access> accesses) {
    std::vector<wire_message> out;
    message_finder f(base, [&](wire_message&& m) { out.push_back(std::move(m)); });
    for (const wire::port_access& a : accesses) f.feed(a);
    f.finish();
    return out;
}

pcapng_writer::pcapng_writer(std::ostream& out, std::uint16_t base)
    : out_(out), base_(base), finder_(base, [this](wire_message&& m) { add(m); }) {
    std::string shb;
    put32(shb, 0x1A2B3C4D);
    put16(shb, 1);
    put16(shb, 0);
    put32(shb, 0xFFFFFFFF);  // section length not given
    put32(shb, 0xFFFFFFFF);
    option(shb, 4, "korvid-host capture decoder");  // shb_userappl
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

// The packet: a 16-byte prefix, big-endian (version, direction, flags,
// handshake steps, port base, message number, accesses, attempts, request
// code), two bytes per handshake step, then the frame.
void pcapng_writer::add(const wire_message& m) {
    ++number_;
    std::size_t const steps = std::min<std::size_t>(m.handshake.size(), 255);
    std::string p;
    p.push_back(static_cast<char>(PACKET_VERSION));
    p.push_back(static_cast<char>(m.outgoing ? 0 : 1));
    p.push_back(static_cast<char>(m.complete ? 0 : 1));
    p.push_back(static_cast<char>(steps));
    be16(p, base_);
    be32(p, number_);
    be32(p, static_cast<std::uint32_t>(m.accesses));
    p.push_back(static_cast<char>(std::min<std::uint16_t>(m.attempts, 255)));
    p.push_back(static_cast<char>(m.request_code));
    for (std::size_t i = 0; i < steps; ++i) {
        p.push_back(static_cast<char>(m.handshake[i].command ? 0 : 1));
        p.push_back(static_cast<char>(m.handshake[i].code));
    }
    p.append(m.frame.begin(), m.frame.end());

    std::string epb;
    put32(epb, 0);  // interface
    put32(epb, static_cast<std::uint32_t>(m.time_us >> 32));
    put32(epb, static_cast<std::uint32_t>(m.time_us));
    put32(epb, static_cast<std::uint32_t>(p.size()));
    put32(epb, static_cast<std::uint32_t>(p.size()));
    epb += p;
    pad4(epb);
    std::string flags;
    put32(flags, m.outgoing ? 2u : 1u);  // epb_flags: outbound, inbound
    option(epb, 2, flags);
    put32(epb, 0);
    block(out_, 6, epb);
}

void write_pcapng(std::ostream& out, std::uint16_t base, std::span<const wire_message> messages) {
    pcapng_writer w(out, base);
    for (const wire_message& m : messages) w.add(m);
}

}  // namespace korvid::capture
