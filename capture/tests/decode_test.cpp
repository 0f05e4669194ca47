// Decoding a capture: the trace is the trace of the run that made it, and the
// pcapng file, read by tshark with the shipped dissector, names every message
// as the trace does.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>

#include "capture/decode.h"
#include "capture/tests/capture_session.h"
#include "capture/writer.h"
#include "wire/pcapng_writer.h"
#include "wire/tests/test_log.h"
#include "wire/timeline_json.h"
#include "wire/trace_text.h"

namespace korvid::capture {
namespace {

// A trace event without its times, which a capture keeps only to the
// microsecond of each access.
std::string untimed(const wire::trace_event& e) {
    // The spaces keep neighbouring numbers apart: without them 1 then 23 would read the same as 12
    // then 3.
    std::ostringstream s;
    s << static_cast<int>(e.type) << ' ' << e.port << ' ' << int(e.value) << ' ' << e.write << ' '
      << e.failure << ' ' << e.reads << ' ' << int(e.mnum) << ' ' << int(e.cs) << ' ' << e.magic
      << ' ' << e.len << ' ' << e.moved << ' ' << e.note << ' ' << e.thread << ' ';
    // Converted to int because a stream prints a uint8_t as a character; the comma ends each byte
    // as the spaces do above.
    for (std::uint8_t b : e.head_bytes()) s << int(b) << ',';
    return s.str();
}

TEST(decode, the_trace_of_a_capture_is_the_trace_of_its_run) {
    std::string const path = test::temp_capture("demo");
    std::vector<wire::port_access> live;
    test::scenario s = test::make_scenario("demo", test::demo_board, test::demo_work);
    // The board is a local of record(), so its log is copied out here, after the driver is
    // unloaded and before the board is destroyed.
    s.after = [&](const sim::board& b) { live = b.access_log(); };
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

// ---- Texts in the trace -----------------------------------------------------------------------
// What a request or the board carries as text is shown with every byte that
// is not plain printable ASCII, the quote and the backslash among them, as
// \xNN: one byte of each class in one text.

void KORVID_CALL ignore_read(std::uint32_t, std::uint16_t, const std::uint8_t*) {}

// Controls, the space, a letter, the quote, the backslash, the tilde, DEL,
// the first high byte and the last.
constexpr const char EVERY_CLASS[] = "\x01\x1f A'\\~\x7f\x80\xff";
// A raw literal, so each \xNN here is four characters of text. Seven of the ten bytes are escaped,
// while the space, the letter and the tilde stand as they are, which makes 31 characters.
constexpr const char EVERY_CLASS_SHOWN[] = R"(\x01\x1F A\x27\x5C~\x7F\x80\xFF)";

// The name becomes part of both the capture's file name and the test's name, where gtest takes
// letters, digits and underscores. An empty work is allowed, since record() checks it before the
// call.
struct text_case {
    const char* name;
    std::function<void(sim::board&)> set_up;
    std::function<void(test::host_view&)> work;
    std::string shown;  // part of one line of the trace
};

void PrintTo(const text_case& c, std::ostream* out) { *out << c.name; }

// The text travels both ways: the host sends it in a read request in the first case, and the board
// sends it as a file name in the second.
std::vector<text_case> text_cases() {
    return {
        {"read_request_strings", test::demo_board,
         [](test::host_view& host) {
             host.table->channel_read(host.units[0], 1, 16, EVERY_CLASS, "plain", ignore_read);
         },
         std::string("read ch 0 tag 1 n=16 param=0000 '") + EVERY_CLASS_SHOWN + "' 'plain'"},
        {"file_request_name",
         [](sim::board& b) {
             b.set_boot_script(sim::boot_script{}.hello().drain().file_a(EVERY_CLASS).done());
         },
         nullptr, std::string("boot: file request A '") + EVERY_CLASS_SHOWN + "'"},
    };
}

class trace_text : public ::testing::TestWithParam<text_case> {};

TEST_P(trace_text, shows_every_byte_class_escaped) {
    const text_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    test::record(test::make_scenario(c.name, c.set_up, c.work), path);
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    ASSERT_TRUE(opened) << d.error;
    std::string lines;
    // The range is a member of a temporary, whose life the loop extends to its end, so the events
    // stay valid throughout.
    for (const wire::trace_event& e : wire::decode(0x2A0, d.accesses).events)
        lines += wire::trace_line(e) + "\n";
    EXPECT_NE(lines.find(c.shown), std::string::npos) << c.shown << "\n" << lines;
}

INSTANTIATE_TEST_SUITE_P(decode, trace_text, ::testing::ValuesIn(text_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- pcapng and the dissector ------------------------------------------------------------------

struct message_fields {
    // Kept as text because tshark prints text. A field that a message does not have stays empty,
    // which differs from a 0.
    std::string kind, channel, tag, count;
    bool operator==(const message_fields&) const = default;
};

std::ostream& operator<<(std::ostream& o, const message_fields& m) {
    return o << m.kind << " | ch " << m.channel << " | tag " << m.tag << " | count " << m.count;
}

// Reads the high byte first: 00 10 gives 16. A range too short for both bytes gives 0 instead of a
// read past its end.
std::uint16_t be16_at(std::span<const std::uint8_t> d, std::size_t at) {
    return d.size() < at + 2 ? 0 : static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]);
}

// What the trace says of each message: the exchange's kind, and from the
// frame's first bytes the channel, the tag and the count.
std::vector<message_fields> fields_of(const wire::decoded_trace& t) {
    // Frames and messages are collected separately and then paired by position, so both lists must
    // keep the order of the trace. The pointers refer into t.
    std::vector<const wire::trace_event*> frames;
    for (const wire::trace_event& e : t.events)
        if (e.type == wire::event_type::frame_out || e.type == wire::event_type::frame_in)
            frames.push_back(&e);
    std::vector<const wire::exchange*> messages;
    // Hello, drain and reset exchanges are left out, as they have no frame to pair with and would
    // shift the messages after them.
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
            // Drops the top bit, so a request with number 01 and its reply with 81 both give tag
            // 1.
            m.tag = std::to_string(f.mnum & 0x7F);
        }
        if (kind == k::read_request || kind == k::write_request)
            m.count = std::to_string(be16_at(f.head_bytes(), 4));
        // The count of a read reply is in bytes 2 and 3, above the lowest bit: 00 22 is 34, which
        // is shifted to 17.
        if (kind == k::read_reply) m.count = std::to_string(be16_at(f.head_bytes(), 2) >> 1);
        out.push_back(m);
    }
    return out;
}

// tshark with the dissector on a pcapng file: the named fields of each
// packet, tab-separated.
std::vector<std::vector<std::string>> tshark_columns(const std::string& pcap,
                                                     const std::vector<std::string>& fields) {
    // With -T fields tshark prints one line per packet holding just the -e fields, in the order
    // given, which ties a column to its index in fields.
    std::string command = std::string(KORVID_TSHARK) + " -X lua_script:" + KORVID_LUA_DISSECTOR +
                          " -r " + pcap + " -T fields -E separator=/t";
    for (const std::string& f : fields) command += " -e " + f;
    // Errors go into the same output, so a failing tshark shows up as rows that do not match what
    // the test wants.
    command += " 2>&1";
    std::vector<std::vector<std::string>> out;
    std::FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char line[4096];
    while (std::fgets(line, sizeof line, p) != nullptr) {
        std::string l(line);
        if (!l.empty() && l.back() == '\n') l.pop_back();
        // tshark prints this notice when run as root; it is not a packet and would shift the rows
        // after it.
        if (l.find("Running as user") != std::string::npos) continue;
        std::vector<std::string> cols;
        std::size_t from = 0;
        for (;;) {
            std::size_t const tab = l.find('\t', from);
            // At the last column tab is npos, and the huge count then takes the rest of the line.
            // Two tabs in a row give an empty column, so a field without a value keeps its place.
            cols.push_back(l.substr(from, tab - from));
            if (tab == std::string::npos) break;
            from = tab + 1;
        }
        // A line with too few tabs, such as an error message, is padded with empty columns so that
        // callers can index up to fields.size() - 1.
        cols.resize(fields.size());
        out.push_back(cols);
    }
    ::pclose(p);
    return out;
}

std::vector<message_fields> tshark_fields(const std::string& pcap) {
    std::vector<message_fields> out;
    for (const std::vector<std::string>& c :
         tshark_columns(pcap, {"korvid.kind", "korvid.channel", "korvid.tag", "korvid.count"}))
        out.push_back({c[0], c[1], c[2], c[3]});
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
    std::string const pcap = test::temp_capture("demo.pcapng");
    {
        // The enclosing block ends the stream's life, which flushes and closes the file before
        // tshark opens it.
        std::ofstream out(pcap, std::ios::binary | std::ios::trunc);
        wire::write_pcapng(out, 0x2A0, d.accesses);
    }
    std::vector<message_fields> const want = fields_of(wire::decode(0x2A0, d.accesses));
    std::vector<message_fields> const got = tshark_fields(pcap);
    // Keeps two nearly empty lists from passing as equal. Six writes and six reads, with a request
    // and a reply each, come to 24 messages without the boot.
    ASSERT_GT(want.size(), 20u);
    ASSERT_EQ(got.size(), want.size()) << (got.empty() ? "" : got[0].kind);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << "message " << i + 1;
}

// One packet of every kind the classifier knows: the dissector names each
// kind as the trace does, from the number the packet carries.
TEST(decode, the_dissector_names_every_kind_the_packet_carries) {
    ASSERT_FALSE(std::string(KORVID_TSHARK).empty())
        << "tshark is not installed (scripts/setup installs it)";
    std::string const pcap = test::temp_capture("kinds.pcapng");
    std::vector<std::string> want;
    {
        std::ofstream out(pcap, std::ios::binary | std::ios::trunc);
        wire::pcapng_writer writer(out, 0x2A0);
        // Header and data are the same for each packet, so the kind's number is what tells the
        // packets apart.
        std::vector<std::uint8_t> const header = {0x00, 0x00, 0xF0, 0xAD, 0x00, 0x01};
        std::vector<std::uint8_t> const data = {0x00};
        // Relies on the kinds being numbered from 0 without a gap up to MESSAGE_KINDS.
        for (std::size_t k = 0; k < wire::MESSAGE_KINDS; ++k) {
            wire::exchange x;
            x.kind = static_cast<wire::message_kind>(k);
            wire::message_view m;
            m.header = header;
            m.data = data;
            m.complete = true;
            writer.on_message(x, m);
            want.emplace_back(wire::message_kind_name(x.kind));
        }
    }
    std::vector<std::string> got;
    for (const std::vector<std::string>& c : tshark_columns(pcap, {"korvid.kind"}))
        got.push_back(c[0]);
    EXPECT_EQ(got, want);
}

// A packet of another version is shown as such and not read: its fields
// would be at other places.
TEST(decode, the_dissector_reads_only_its_packet_version) {
    ASSERT_FALSE(std::string(KORVID_TSHARK).empty())
        << "tshark is not installed (scripts/setup installs it)";
    std::string const path = test::temp_capture("demo");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    ASSERT_TRUE(opened);
    std::ostringstream packets;
    wire::write_pcapng(packets, 0x2A0, d.accesses);
    std::string bytes = packets.str();
    // The first packet's version byte: after the section and interface
    // blocks, the packet block's 28 bytes before its data.
    std::size_t const first_packet = [&] {
        std::size_t at = 0;
        // A pcapng block has its total length in the four bytes after its type. The two low bytes
        // are read, low byte first, which covers blocks under 65536 bytes: 1C 00 moves at by 28.
        for (int block = 0; block < 2; ++block)
            at += static_cast<unsigned char>(bytes[at + 4]) |
                  static_cast<std::size_t>(static_cast<unsigned char>(bytes[at + 5])) << 8;
        // The 28 bytes are type, length and interface number at 4 each, the 8-byte timestamp, and
        // the captured and original lengths at 4 each.
        return at + 28;
    }();
    // Confirms that the walk landed on the version byte before it is overwritten.
    ASSERT_EQ(bytes[first_packet], static_cast<char>(wire::PACKET_VERSION));
    bytes[first_packet] = 2;  // the version before this one
    std::string const pcap = test::temp_capture("old-version.pcapng");
    std::ofstream(pcap, std::ios::binary | std::ios::trunc) << bytes;

    std::vector<std::vector<std::string>> const got =
        tshark_columns(pcap, {"korvid.version", "korvid.kind", "_ws.expert.message"});
    ASSERT_GT(got.size(), 2u);
    EXPECT_EQ(got[0],
              (std::vector<std::string>{
                  "2", "", "Packet version 2; this dissector reads version 3 (19 bytes or more)"}));
    // The second packet was left alone and still gets a kind, so one packet of another version
    // does not stop the reading of the next.
    EXPECT_EQ(got[1][0], "3");
    EXPECT_FALSE(got[1][1].empty());
}

// A capture of two host threads: a request sent on the first, the second
// polling, the first polling too, and the reply read on the second.
std::string two_thread_capture() {
    using wire::testing::access_log;
    access_log log;
    // on_thread() sets the thread of the accesses added after it; the send before the first call
    // is on thread 0, which the trace shows as T1.
    log.accepted_send(wire::testing::WRITE_FRAME)
        .on_thread(1)
        .flags(0x00)
        .flags(0x00)
        .on_thread(0)
        .flags(0x00)
        .on_thread(1)
        .flags(0x00)
        .received(wire::testing::WRITE_REPLY);
    std::string const path = test::temp_capture("two-threads");
    capture_info info;
    info.port_base = wire::testing::BASE;
    std::string error;
    auto w = capture_writer::create(path, info, error);
    EXPECT_TRUE(w) << error;
    if (!w) return path;
    for (const wire::port_access& a : log.log()) {
        element e;
        e.kind = a.write ? element_kind::port_out : element_kind::port_in;
        e.thread = a.thread;
        e.time_us = a.time_us;
        e.port = a.port;
        e.value = a.value;
        // The element holds the small thread index, while the second argument is the id behind it;
        // the reader gives the ids back in d.threads as 1000 and 1001.
        w->write(e, 1000 + a.thread);
    }
    w->close();
    return path;
}

// Each access keeps its thread, flag reads of two threads are not folded
// together, and the trace and the packets show the thread.
TEST(decode, a_capture_of_two_threads_shows_each_access_on_its_thread) {
    std::string const path = two_thread_capture();
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    ASSERT_TRUE(opened);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.threads, (std::vector<std::uint64_t>{1000, 1001}));
    std::vector<std::pair<std::uint16_t, std::uint32_t>> polls;  // thread, repeat
    for (const wire::port_access& a : d.accesses)
        if (a.port == wire::testing::BASE + wire::PORT_FLAGS && a.value == 0)
            polls.emplace_back(a.thread, a.repeat);
    // Thread 1's first two reads are folded into one access with a repeat of 2. Its third is equal
    // too but comes after thread 0's read, so it stands alone.
    EXPECT_EQ(polls,
              (std::vector<std::pair<std::uint16_t, std::uint32_t>>{{1, 2}, {0, 1}, {1, 1}}));

    std::ostringstream text;
    wire::write_trace_text(text, wire::decode(wire::testing::BASE, d.accesses),
                           wire::thread_column::shown);
    // Threads are shown counting from 1, so index 0 is T1 and index 1 is T2. Message number 81 is
    // the reply to 01.
    EXPECT_NE(text.str().find(" T1 S Do:2A0 m=01"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" T2 C Di:2A0 m=81"), std::string::npos) << text.str();

    // The skip comes this late so that the checks of the reader and the trace text above run even
    // where tshark is missing.
    if (std::string(KORVID_TSHARK).empty()) GTEST_SKIP() << "tshark is not installed";
    std::string const pcap = test::temp_capture("two-threads.pcapng");
    {
        std::ofstream out(pcap, std::ios::binary | std::ios::trunc);
        wire::write_pcapng(out, wire::testing::BASE, d.accesses);
    }
    EXPECT_EQ(
        tshark_columns(pcap, {"korvid.thread", "korvid.kind"}),
        (std::vector<std::vector<std::string>>{{"1", "write request"}, {"2", "write reply"}}));
}

// A message as a decoder that keeps messages hands it on.
struct kept_message {
    bool outgoing = false;
    bool complete = false;
    std::uint16_t attempts = 0;
    std::vector<wire::handshake_step> handshake;
};

struct message_list final : wire::trace_sink {
    std::vector<kept_message> messages;
    void on_message(const wire::exchange&, const wire::message_view& m) override {
        messages.push_back(
            {m.outgoing, m.complete, m.attempts, {m.handshake.begin(), m.handshake.end()}});
    }
};

TEST(decode, each_message_keeps_its_handshake) {
    std::string const path = test::temp_capture("demo");
    test::record(test::make_scenario("demo", test::demo_board, test::demo_work), path);
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    message_list sink;
    wire::trace_decoder decoder(0x2A0, sink, false);
    // Asked for before the first access is fed, so that the handshakes are kept from the first
    // message on.
    decoder.keep_messages();
    for (const wire::port_access& a : d.accesses) decoder.feed(a);
    decoder.finish();
    std::vector<kept_message> const& messages = sink.messages;
    // An empty list would let the loop below pass without a check; it is also where a capture that
    // did not open would show.
    ASSERT_FALSE(messages.empty());
    for (const kept_message& m : messages) {
        ASSERT_TRUE(m.complete);
        // With three steps or more, the front and the back looked at below are different steps.
        ASSERT_GE(m.handshake.size(), 3u);
        if (m.outgoing) {
            // MSG_WRITTEN, ACCEPTED, END, then the acknowledgement END.
            EXPECT_TRUE(m.handshake.front().command);
            // The same code 0x04 is MSG_WRITTEN as a command and MSG_READY otherwise, so command
            // has to be checked along with the code.
            EXPECT_EQ(m.handshake.front().code, 0x04);
            // One attempt means that the frame did not have to be sent again.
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
