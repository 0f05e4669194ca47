// The pcapng form of the port traffic: one packet per message, built from
// the decoder's exchanges, for Wireshark with the korvid.lua dissector.
//
// One section, one interface of link type USER0, one enhanced packet per
// message with its direction in the packet flags. The section's comment
// names the clock of the packets' times (microseconds, pcapng's default
// resolution): "times: board clock, microseconds". The header goes out at
// once and each packet as its exchange ends. The packet's layout is in
// docs/capture.md; each change of it takes a new PACKET_VERSION, and the
// dissector reads only the version it knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>

#include "wire/trace_decoder.h"
#include "wire/trace_text.h"

namespace korvid::wire {

// What each packet holds before the handshake steps and the frame.
inline constexpr std::uint8_t PACKET_VERSION = 3;
inline constexpr std::size_t PACKET_PREFIX_SIZE = 19;
inline constexpr std::uint32_t LINKTYPE_USER0 = 147;

// A sink of a decoder that keeps messages (trace_decoder::keep_messages):
// writes the section and interface blocks at once, then a packet for each
// message.
class pcapng_writer final : public trace_sink {
public:
    pcapng_writer(std::ostream& out, std::uint16_t base, time_clock clock = time_clock::board);
    void on_message(const exchange& x, const message_view& m) override;

private:
    std::ostream& out_;
    std::uint16_t base_;
    std::uint32_t number_ = 0;
};

// Port accesses to a pcapng file: a decoder of its own that keeps messages,
// and the writer behind it.
class pcapng_decoder {
public:
    pcapng_decoder(std::ostream& out, std::uint16_t base, time_clock clock = time_clock::board);
    void feed(const port_access& a) { decoder_.feed(a); }
    // Ends the exchange still open, which writes its packet.
    void finish() { decoder_.finish(); }

private:
    pcapng_writer writer_;
    trace_decoder decoder_;
};

// A whole log at once.
void write_pcapng(std::ostream& out, std::uint16_t base, std::span<const port_access> log,
                  time_clock clock = time_clock::board);

}  // namespace korvid::wire
