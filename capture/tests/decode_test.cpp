// Decoding a capture: the trace is the trace of the run that made it, and the
// pcapng file, read by tshark with the shipped dissector, names every message
// as the trace does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "capture/decode.h"
#include "capture/tests/capture_session.h"
#include "wire/timeline_json.h"
#include "wire/trace_text.h"

namespace korvid::capture {
namespace {

std::vector<wire::port_access> board_log(const sim::board& b) {
    std::vector<wire::port_access> log;
    for (const sim::port_access& a : b.access_log())
        log.push_back({a.time_us, a.port, a.dir == sim::access_dir::out, a.value, a.repeat});
    return log;
}

// A trace event without its times, which a capture keeps only to the
// microsecond of each access.
std::string untimed(const wire::trace_event& e) {
    std::ostringstream s;
    s << static_cast<int>(e.type) << ' ' << e.port << ' ' << int(e.value) << ' ' << e.write << ' '
      << e.failure << ' ' << e.reads << ' ' << int(e.mnum) << ' ' << int(e.cs) << ' ' << e.magic
      << ' ' << e.len << ' ' << e.moved << ' ' << e.note << ' ';
    for (std::uint8_t b : e.head_bytes()) s << int(b) << ',';
    return s.str();
}

TEST(decode, the_trace_of_a_capture_is_the_trace_of_its_run) {
    std::string const path = test::temp_capture("demo");
    std::vector<wire::port_access> live;
    test::scenario s = test::make_scenario("demo", test::demo_board, test::demo_work);
    s.after = [&](const sim::board& b) { live = board_log(b); };
    test::record(s, path);

    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    ASSERT_TRUE(opened);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.info.port_base, 0x2A0);
    wire::decoded_trace const from_capture = wire::decode(0x2A0, d.accesses);
    wire::decoded_trace const from_board = wire::decode(0x2A0, live);
    ASSERT_EQ(from_capture.events.size(), from_board.events.size());
    for (std::size_t i = 0; i < from_board.events.size(); ++i)
        ASSERT_EQ(untimed(from_capture.events[i]), untimed(from_board.events[i]))
            << "event " << i << ": " << wire::trace_line(from_board.events[i]);
    ASSERT_EQ(from_capture.exchanges.size(), from_board.exchanges.size());
    for (std::size_t i = 0; i < from_board.exchanges.size(); ++i) {
        EXPECT_EQ(from_capture.exchanges[i].kind, from_board.exchanges[i].kind);
        EXPECT_EQ(from_capture.exchanges[i].accesses, from_board.exchanges[i].accesses);
    }
}

// ---- pcapng and the dissector ------------------------------------------------------------------

struct message_fields {
    std::string kind, channel, tag, count;
    bool operator==(const message_fields&) const = default;
};

std::ostream& operator<<(std::ostream& o, const message_fields& m) {
    return o << m.kind << " | ch " << m.channel << " | tag " << m.tag << " | count " << m.count;
}

std::uint16_t be16_at(std::span<const std::uint8_t> d, std::size_t at) {
    return d.size() < at + 2 ? 0 : static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

// What the trace says of each message: the exchange's kind, and from the
// frame's first bytes the channel, the tag and the count.
std::vector<message_fields> fields_of(const wire::decoded_trace& t) {
    std::vector<const wire::trace_event*> frames;
    for (const wire::trace_event& e : t.events)
        if (e.type == wire::event_type::frame_out || e.type == wire::event_type::frame_in)
            frames.push_back(&e);
    std::vector<const wire::exchange*> messages;
    for (const wire::exchange& x : t.exchanges)
        if (x.kind != wire::message_kind::boot_hello && x.kind != wire::message_kind::boot_drain &&
            x.kind != wire::message_kind::reset)
            messages.push_back(&x);
    EXPECT_EQ(frames.size(), messages.size());
    std::vector<message_fields> out;
    for (std::size_t i = 0; i < frames.size() && i < messages.size(); ++i) {
        using k = wire::message_kind;
        const wire::trace_event& f = *frames[i];
        message_fields m;
        m.kind = wire::message_kind_name(messages[i]->kind);
        k const kind = messages[i]->kind;
        bool const request = kind == k::request_30 || kind == k::request_3d ||
                             kind == k::request_3f || kind == k::request_36 ||
                             kind == k::read_request || kind == k::write_request;
        bool const reply =
            kind == k::read_reply || kind == k::write_reply || kind == k::other_reply;
        if (request || reply) {
            m.channel = std::to_string(f.head_size > 1 ? f.head[1] : 0);
            m.tag = std::to_string(f.mnum & 0x7F);
        }
        if (kind == k::read_request || kind == k::write_request)
            m.count = std::to_string(be16_at(f.head_bytes(), 4));
        if (kind == k::read_reply) m.count = std::to_string(be16_at(f.head_bytes(), 2) >> 1);
        out.push_back(m);
    }
    return out;
}

std::vector<message_fields> tshark_fields(const std::string& pcap) {
    std::string const command = std::string(KORVID_TSHARK) +
                                " -X lua_script:" + KORVID_LUA_DISSECTOR + " -r " + pcap +
                                " -T fields -E separator=/t -e korvid.kind -e korvid.channel"
                                " -e korvid.tag -e korvid.count 2>&1";
    std::vector<message_fields> out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        if (l.find("Running as user") != std::string::npos) continue;
        std::vector<std::string> cols;
        std::size_t from = 0;
        for (;;) {
            std::size_t const tab = l.find('\t', from);
            cols.push_back(l.substr(from, tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        cols.resize(4);
        out.push_back({cols[0], cols[1], cols[2], cols[3]});
    }
    ::pclose(p);
    return out;
}

TEST(decode, tshark_with_the_dissector_names_each_message_as_the_trace_does) {
    ASSERT_FALSE(std::string(KORVID_TSHARK).empty())
        << "tshark is not installed (scripts/setup installs it)";
    std::string const path = test::temp_capture("demo");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    ASSERT_TRUE(opened);
    std::vector<wire_message> const messages = messages_of(0x2A0, d.accesses);
    std::string const pcap = test::temp_capture("demo.pcapng");
    {
        std::ofstream out(pcap, std::ios::binary | std::ios::trunc);
        write_pcapng(out, 0x2A0, messages);
    }
    std::vector<message_fields> const want = fields_of(wire::decode(0x2A0, d.accesses));
    std::vector<message_fields> const got = tshark_fields(pcap);
    ASSERT_GT(want.size(), 20u);
    ASSERT_EQ(got.size(), want.size()) << (got.empty() ? "" : got[0].kind);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "message " << i + 1;
}

TEST(decode, each_message_keeps_its_handshake) {
    std::string const path = test::temp_capture("demo");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    std::vector<wire_message> const messages = messages_of(0x2A0, d.accesses);
    ASSERT_FALSE(messages.empty());
    for (const wire_message& m : messages) {
        ASSERT_TRUE(m.complete);
        ASSERT_GE(m.handshake.size(), 3u);
        if (m.outgoing) {
            // MSG_WRITTEN, ACCEPTED, END, then the acknowledgement END.
            EXPECT_TRUE(m.handshake.front().command);
            EXPECT_EQ(m.handshake.front().code, 0x04);
            EXPECT_EQ(m.attempts, 1);
            EXPECT_FALSE(m.handshake.back().command);
            EXPECT_EQ(m.handshake.back().code, 0x05);
        } else {
            // MSG_READY before the frame, then MSG_READ, END and END.
            EXPECT_FALSE(m.handshake.front().command);
            EXPECT_EQ(m.handshake.front().code, 0x04);
            EXPECT_TRUE(m.handshake.back().command);
            EXPECT_EQ(m.handshake.back().code, 0x05);
        }
    }
}

}  // namespace
}  // namespace korvid::capture
