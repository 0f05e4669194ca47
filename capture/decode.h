// Turns a capture into what people read: the port accesses for korvid-host's
// trace decoder (the usbmon-style trace and the Perfetto timeline), and a
// pcapng file with one packet per message for Wireshark.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "capture/format.h"
#include "wire/trace_decoder.h"

namespace korvid::capture {

struct decoded_capture {
    capture_info info;
    std::vector<wire::port_access> accesses;  // identical flag reads in a row folded
    std::uint64_t elements = 0;               // accesses, tick reads and sleeps
    std::uint64_t calls = 0;                  // host calls and callbacks
    std::uint64_t locks = 0;                  // the module's lock taken
    std::vector<std::uint64_t> threads;       // the host threads: the operating system's ids
    element ending;                           // the end record: how the capture ended
    std::string error;                        // a damaged or cut-off file: what was read is kept
};

// Reads the whole capture. error is set, and accesses holds everything up
// to the fault, when the file is damaged or truncated; opened is false when
// it can't be read at all.
decoded_capture read_capture(const std::string& path, bool& opened);

// The same one access at a time, in constant memory: each port access goes
// to each_access as soon as the next one shows it is not one more identical
// flag read; on_header, when given, sees the header before any access. The
// result holds the header, the counts and the error; its accesses stay empty.
decoded_capture stream_capture(const std::string& path, bool& opened,
                               const std::function<void(const wire::port_access&)>& each_access,
                               const std::function<void(const capture_info&)>& on_header = {});

// ---- Messages --------------------------------------------------------------------------
// One message as it crossed the data port, with the handshake around it.
struct handshake_step {
    bool command = false;  // written to the command register; else a status read
    std::uint8_t code = 0;
};

struct wire_message {
    bool outgoing = false;            // driver to board
    std::uint64_t time_us = 0;        // its first frame byte
    std::uint64_t accesses = 0;       // from its announcement or first byte to its last handshake
    std::vector<std::uint8_t> frame;  // header and data bytes as they moved
    std::vector<handshake_step> handshake;
    std::uint16_t attempts = 0;     // CMD_MSG_WRITTEN written for it
    std::uint8_t request_code = 0;  // a reply: the code of the request sent under its tag
    bool complete = false;          // header and every announced byte that is read moved
};

// Finds the messages in a stream of accesses; each goes to the callback
// once its handshake is over (or the next message begins).
class message_finder {
public:
    message_finder(std::uint16_t base, std::function<void(wire_message&&)> out)
        : base_(base), out_(std::move(out)) {}
    void feed(const wire::port_access& a);
    void finish() { close(); }

private:
    enum class phase : std::uint8_t { none, frame, handshake, ack_due, end_due };

    void close();
    void start(bool outgoing, const wire::port_access& a);
    std::size_t wanted() const;

    std::uint16_t base_;
    std::function<void(wire_message&&)> out_;
    wire_message m_;
    phase phase_ = phase::none;
    bool draining_ = false;
    bool announced_ = false;  // ST_MSG_READY read, no frame yet
    std::uint64_t announce_accesses_ = 0;
    std::array<std::uint8_t, 128> tag_code_{};
};

std::vector<wire_message> messages_of(std::uint16_t base,
                                      std::span<const wire::port_access> accesses);

// The pcapng file: one section, one interface of link type USER0, one
// enhanced packet per message with its direction in the packet flags. The
// header goes out at once and each packet as its message is complete.
class pcapng_writer {
public:
    pcapng_writer(std::ostream& out, std::uint16_t base);
    void feed(const wire::port_access& a) { finder_.feed(a); }
    void add(const wire_message& m);
    void finish() { finder_.finish(); }

private:
    std::ostream& out_;
    std::uint16_t base_;
    std::uint32_t number_ = 0;
    message_finder finder_;
};

void write_pcapng(std::ostream& out, std::uint16_t base, std::span<const wire_message> messages);

// What each packet holds before the frame; the dissector reads the same.
inline constexpr std::uint8_t PACKET_VERSION = 1;
inline constexpr std::size_t PACKET_PREFIX_SIZE = 16;
inline constexpr std::uint32_t LINKTYPE_USER0 = 147;

}  // namespace korvid::capture
