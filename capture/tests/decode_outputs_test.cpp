// What the decode of a capture shows, checked against what made it: the
// clock its header names on each output, and each request's bytes as the
// host gave them and the driver read them back, on each of the channels.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "capture/decode.h"
#include "capture/tests/capture_session.h"
#include "capture/writer.h"
#include "korvid.h"
#include "wire/pcapng_writer.h"
#include "wire/protocol.h"
#include "wire/tests/test_log.h"
#include "wire/timeline_json.h"
#include "wire/trace_text.h"

namespace korvid::capture {
namespace {

// ---- The clock -------------------------------------------------------------------------------

// A capture of one write and its reply under the given header.
std::string capture_with(const std::string& name, const capture_info& info) {
    wire::testing::access_log log;
    log.accepted_send(wire::testing::WRITE_FRAME).received(wire::testing::WRITE_REPLY);
    std::string const path = test::temp_capture(name);
    std::string error;
    auto w = capture_writer::create(path, info, error);
    EXPECT_TRUE(w) << error;
    if (!w) return path;
    for (const wire::port_access& a : log.log()) {
        element e;
        e.kind = a.write ? element_kind::port_out : element_kind::port_in;
        e.time_us = a.time_us;
        e.port = a.port;
        e.value = a.value;
        w->write(e, 1000);
    }
    w->close();
    return path;
}

// The section header's comment (option 1) of a pcapng file.
std::string pcapng_comment(const std::string& bytes) {
    auto const le = [&](std::size_t at, int n) {
        std::uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i)
            v = v << 8 | static_cast<std::uint8_t>(bytes.at(at + static_cast<std::size_t>(i)));
        return v;
    };
    std::size_t const end = le(4, 4) - 4;
    for (std::size_t at = 24; at + 4 <= end;) {
        std::uint32_t const code = le(at, 2);
        std::uint32_t const length = le(at + 2, 2);
        if (code == 0) break;
        if (code == 1) return bytes.substr(at + 4, length);
        at += 4 + (length + 3) / 4 * 4;
    }
    return "(no comment)";
}

struct clock_case {
    const char* name;
    std::string clock;  // the header's clock line
    std::string host;   // and its host line
    wire::time_clock want;
};

void PrintTo(const clock_case& c, std::ostream* out) { *out << c.name; }

class named_clock : public ::testing::TestWithParam<clock_case> {};

// The header's clock line (or, without one the decode knows, its host line)
// names the clock; the summary, the trace's legend, the timeline and the
// pcapng section's comment all name it alike.
TEST_P(named_clock, on_every_output) {
    const clock_case& c = GetParam();
    capture_info info;
    info.port_base = wire::testing::BASE;
    info.driver = "a driver";
    info.host = c.host;
    info.clock = c.clock;
    std::string const path = capture_with(c.name, info);
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    ASSERT_TRUE(opened) << d.error;
    wire::time_clock const clock = clock_of(d.info);
    EXPECT_EQ(clock, c.want);
    std::string const name = wire::clock_name(c.want);

    std::string summary;
    for (const std::string& l : decode_summary(path, d)) summary += l + "\n";
    EXPECT_NE(summary.find("\n  times: " + name + ", microseconds (the header's clock: " + c.clock +
                           ")\n"),
              std::string::npos)
        << summary;

    wire::decoded_trace const trace = wire::decode(d.info.port_base, d.accesses);
    std::ostringstream text;
    wire::write_trace_text(text, trace, wire::thread_column::shown, clock);
    EXPECT_EQ(text.str().substr(0, text.str().find('\n') + 1),
              "# time (" + name +
                  ", us), host thread (T1 the first), S driver to board / C board to driver / E "
                  "failure or time-out, port, event\n");
    std::ostringstream json;
    wire::write_timeline_json(json, trace, clock);
    EXPECT_NE(json.str().find(R"("otherData":{"clock":")" + name + R"(","time_unit":"us"})"),
              std::string::npos)
        << json.str().substr(0, 200);
    std::ostringstream pcap;
    wire::write_pcapng(pcap, d.info.port_base, d.accesses, clock);
    EXPECT_EQ(pcapng_comment(pcap.str()), "times: " + name + ", microseconds");
}

INSTANTIATE_TEST_SUITE_P(
    decode, named_clock,
    ::testing::Values(
        clock_case{"korvid_host", "microseconds of board time", "korvid-host on bench",
                   wire::time_clock::board},
        clock_case{"korvid_capture_dll", "microseconds of the performance counter",
                   "a host author's program on BENCH-PC", wire::time_clock::performance_counter},
        clock_case{"korvid_host_exe_on_its_board", "microseconds of the host's clock",
                   "korvid-host.exe on BENCH-PC", wire::time_clock::board},
        clock_case{"korvid_host_exe_on_real_ports", "microseconds of the performance counter",
                   "korvid-host.exe on BENCH-PC", wire::time_clock::performance_counter},
        clock_case{"a_host_authors_program_without_its_clock", "",
                   "a host author's program on BENCH-PC", wire::time_clock::performance_counter},
        clock_case{"another_programs_own_clock", "microseconds of the host's clock",
                   "a logic analyser", wire::time_clock::unnamed},
        clock_case{"no_clock_at_all", "", "", wire::time_clock::unnamed}),
    [](const auto& p) { return std::string(p.param.name); });

// ---- Each request's bytes ----------------------------------------------------------------------

// A message as the decoder hands it to the pcapng writer, with the trace's
// label of its exchange.
struct decoded_message {
    wire::message_kind kind;
    std::string label;
    std::uint8_t tag = 0;
    std::vector<std::uint8_t> data;
    std::string trace_head;  // the trace line's data words: "= 34020000 ..."
};

struct message_sink final : wire::trace_sink {
    std::vector<decoded_message> messages;
    std::vector<std::string> heads;  // of each frame line, in order
    void on_event(const wire::trace_event& e) override {
        if (e.type != wire::event_type::frame_out && e.type != wire::event_type::frame_in) return;
        std::string const line = wire::trace_line(e);
        std::size_t const at = line.find(" = ");
        heads.push_back(at == std::string::npos ? std::string() : line.substr(at + 3));
    }
    void on_message(const wire::exchange& x, const wire::message_view& m) override {
        messages.push_back({x.kind,
                            x.label,
                            static_cast<std::uint8_t>(m.header.empty() ? 0 : m.header[0] & 0x7F),
                            {m.data.begin(), m.data.end()},
                            {}});
    }
};

// The messages of a capture with their labels and the data words of their
// frame lines.
std::vector<decoded_message> decoded_messages(const std::string& path) {
    bool opened = false;
    decoded_capture const d = read_capture(path, opened);
    EXPECT_TRUE(opened) << d.error;
    EXPECT_EQ(d.error, "");
    message_sink sink;
    wire::trace_decoder decoder(d.info.port_base, sink);
    decoder.keep_messages();
    for (const wire::port_access& a : d.accesses) decoder.feed(a);
    decoder.finish();
    // Every message is one frame line, in the same order.
    EXPECT_EQ(sink.heads.size(), sink.messages.size());
    for (std::size_t i = 0; i < sink.messages.size() && i < sink.heads.size(); ++i)
        sink.messages[i].trace_head = sink.heads[i];
    return sink.messages;
}

// What the trace shows of a frame's first data bytes: 4-byte words in hex.
std::string hex_words(const std::vector<std::uint8_t>& data, std::size_t max) {
    std::string out;
    for (std::size_t i = 0; i < data.size() && i < max; ++i) {
        if (i > 0 && i % 4 == 0) out += ' ';
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", data[i]);
        out += pair;
    }
    return out;
}

std::string hex2(int v) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X", v & 0xFF);
    return text;
}

std::string hex4(int v) {
    char text[8];
    std::snprintf(text, sizeof text, "%04X", v & 0xFFFF);
    return text;
}

// What the host's callbacks were given.
struct completions {
    bool read_done = false;
    bool write_done = false;
    std::vector<std::uint8_t> read;
};
completions done;

void KORVID_CALL read_back(std::uint32_t, std::uint16_t count, const std::uint8_t* bytes) {
    done.read_done = true;
    done.read.assign(bytes, bytes + count);
}
void KORVID_CALL written(std::uint32_t, std::int32_t, std::int32_t) { done.write_done = true; }

void poll_until(test::host_view& host, const bool& flag) {
    for (int i = 0; i < 100000 && !flag; ++i) {
        host.table->device_poll(nullptr);
        if (!flag) host.board->advance_us(100);
    }
    EXPECT_TRUE(flag) << "no completion";
}

// The message of this kind, the one there is.
const decoded_message* only(const std::vector<decoded_message>& all, wire::message_kind kind) {
    const decoded_message* found = nullptr;
    for (const decoded_message& m : all) {
        if (m.kind != kind) continue;
        EXPECT_EQ(found, nullptr) << "two messages of kind " << wire::message_kind_name(kind);
        found = &m;
    }
    EXPECT_NE(found, nullptr) << "no message of kind " << wire::message_kind_name(kind);
    return found;
}

// The label of the one message of this kind, with its tag.
void expect_label(const std::vector<decoded_message>& all, wire::message_kind kind,
                  const std::function<std::string(const std::string& tag)>& want) {
    if (const decoded_message* m = only(all, kind)) {
        EXPECT_EQ(m->label, want(std::to_string(m->tag)));
    }
}

// The bytes of a channel's write, all different from one channel to the
// next; control bytes, a quote and an angle bracket among them.
std::vector<std::uint8_t> write_bytes(int ch) {
    std::vector<std::uint8_t> b = {
        static_cast<std::uint8_t>(0xA0 + ch), 0x00, 0x1B, '"', '<', 0xFF};
    for (int i = 0; i < 37 * ch; ++i) b.push_back(static_cast<std::uint8_t>(i * 7 + ch));
    return b;
}

// The bytes a channel's read brings back: what its loopback was given.
std::vector<std::uint8_t> read_bytes(int ch) {
    std::vector<std::uint8_t> b;
    for (int i = 0; i < 3 + 41 * ch; ++i) b.push_back(static_cast<std::uint8_t>(0xF0 - i * 3 - ch));
    return b;
}

void write_on(test::host_view& host, int ch) {
    std::vector<std::uint8_t> const bytes = write_bytes(ch);
    done = {};
    ASSERT_EQ(
        host.table->channel_write(host.units[static_cast<std::size_t>(ch)], 7,
                                  static_cast<std::int32_t>(bytes.size()), bytes.data(), written),
        0);
    poll_until(host, done.write_done);
}

void read_on(test::host_view& host, int ch, const char* first, const char* second) {
    done = {};
    ASSERT_EQ(host.table->channel_read(host.units[static_cast<std::size_t>(ch)], 9,
                                       static_cast<std::int32_t>(read_bytes(ch).size()), first,
                                       second, read_back),
              0);
    poll_until(host, done.read_done);
}

struct request_case {
    std::string name;
    std::function<void(test::host_view&)> work;
    // Checks the decoded messages against what work sent and was given.
    std::function<void(const std::vector<decoded_message>&)> check;
};

void PrintTo(const request_case& c, std::ostream* out) { *out << c.name; }

std::vector<request_case> request_cases() {
    using k = wire::message_kind;
    std::vector<request_case> cases;
    for (int ch = 0; ch < KORVID_CHANNELS; ++ch) {
        // A write: the request carries the host's bytes after its fields,
        // the trace shows them, and the reply comes under its tag.
        cases.push_back({"write_on_channel_" + std::to_string(ch),
                         [ch](test::host_view& h) { write_on(h, ch); },
                         [ch](const std::vector<decoded_message>& all) {
                             std::vector<std::uint8_t> const sent = write_bytes(ch);
                             const decoded_message* w = only(all, k::write_request);
                             const decoded_message* r = only(all, k::write_reply);
                             if (w == nullptr || r == nullptr) return;
                             ASSERT_GE(w->data.size(), wire::WRITE_PAYLOAD_AT);
                             EXPECT_EQ(w->data[0], wire::REQ_WRITE);
                             EXPECT_EQ(std::vector<std::uint8_t>(
                                           w->data.begin() +
                                               static_cast<std::ptrdiff_t>(wire::WRITE_PAYLOAD_AT),
                                           w->data.end()),
                                       sent);
                             EXPECT_EQ(w->label, "write ch " + std::to_string(ch) + " tag " +
                                                     std::to_string(w->tag) +
                                                     " n=" + std::to_string(sent.size()));
                             // The trace's line: the first 16 data bytes, the host's first
                             // four last, then the label.
                             EXPECT_EQ(w->trace_head, hex_words(w->data, 16) + "  " + w->label);
                             EXPECT_EQ(w->trace_head.substr(27, 8), hex_words(sent, 4));
                             EXPECT_EQ(r->label, "write reply ch " + std::to_string(ch) + " tag " +
                                                     std::to_string(w->tag));
                         }});
        // A read: the request carries the two texts, the reply the bytes the
        // driver handed read_done, which are the bytes the board held.
        std::string const first = "first " + std::to_string(ch);
        std::string const second = "<\"" + std::to_string(ch) + "\">";
        cases.push_back(
            {"read_on_channel_" + std::to_string(ch),
             [ch, first, second](test::host_view& h) {
                 h.board->set_loopback(static_cast<std::uint8_t>(ch), read_bytes(ch));
                 read_on(h, ch, first.c_str(), second.c_str());
             },
             [ch, first, second](const std::vector<decoded_message>& all) {
                 std::vector<std::uint8_t> const held = read_bytes(ch);
                 EXPECT_EQ(done.read, held);
                 const decoded_message* q = only(all, k::read_request);
                 const decoded_message* r = only(all, k::read_reply);
                 if (q == nullptr || r == nullptr) return;
                 // The reply's bytes exactly, and no more than the count says.
                 ASSERT_GE(r->data.size(), wire::REPLY_PAYLOAD_AT);
                 EXPECT_EQ(std::vector<std::uint8_t>(r->data.begin() + static_cast<std::ptrdiff_t>(
                                                                           wire::REPLY_PAYLOAD_AT),
                                                     r->data.end()),
                           done.read);
                 EXPECT_EQ(r->label, "read reply ch " + std::to_string(ch) + " tag " +
                                         std::to_string(q->tag) + ": " +
                                         std::to_string(held.size()) + " bytes");
                 EXPECT_EQ(r->trace_head, hex_words(r->data, 16) + "  " + r->label);
                 // The double quote and the angle brackets are printable:
                 // the trace shows them as they are.
                 EXPECT_EQ(q->label, "read ch " + std::to_string(ch) + " tag " +
                                         std::to_string(q->tag) +
                                         " n=" + std::to_string(held.size()) + " param=0000 '" +
                                         first + "' '" + second + "'");
             }});
    }
    // The control requests: each argument as the label shows the frame's
    // bytes. Request 30 sends each argument's low byte, A3 last.
    cases.push_back(
        {"request_30",
         [](test::host_view& h) {
             EXPECT_EQ(h.table->channel_request_30(h.units[1], 0x1A2, 0x3B4, 0x5C6, 0x7D8), 0);
         },
         [](const std::vector<decoded_message>& all) {
             expect_label(all, k::request_30, [](const std::string& tag) {
                 return "request 30 ch 1 tag " + tag + " (" + hex2(0x1A2) + " " + hex2(0x5C6) +
                        " " + hex2(0x7D8) + " " + hex2(0x3B4) + ")";
             });
         }});
    cases.push_back(
        {"request_3d",
         [](test::host_view& h) { EXPECT_EQ(h.table->channel_request_3d(h.units[2]), 0); },
         [](const std::vector<decoded_message>& all) {
             expect_label(all, k::request_3d,
                          [](const std::string& tag) { return "request 3D ch 2 tag " + tag; });
         }});
    cases.push_back({"request_3f",
                     [](test::host_view& h) {
                         EXPECT_EQ(h.table->channel_request_3f(h.units[3], 0x12345, -2), 0);
                     },
                     [](const std::vector<decoded_message>& all) {
                         expect_label(all, k::request_3f, [](const std::string& tag) {
                             return "request 3F ch 3 tag " + tag + " (" + hex4(0x12345) + " " +
                                    hex4(-2) + ")";
                         });
                     }});
    cases.push_back(
        {"request_36",
         [](test::host_view& h) { EXPECT_EQ(h.table->channel_request_36(h.units[4], 0xBEEF), 0); },
         [](const std::vector<decoded_message>& all) {
             expect_label(all, k::request_36, [](const std::string& tag) {
                 return "request 36 ch 4 tag " + tag + " (" + hex4(0xBEEF) + ")";
             });
         }});
    // set_param sends nothing of its own: the read after it carries the
    // parameter's low 16 bits.
    cases.push_back({"read_after_set_param",
                     [](test::host_view& h) {
                         EXPECT_EQ(h.table->channel_set_param(h.units[5], 0x7654321, 1), 0);
                         h.board->set_loopback(5, read_bytes(5));
                         read_on(h, 5, nullptr, nullptr);
                     },
                     [](const std::vector<decoded_message>& all) {
                         expect_label(all, k::read_request, [](const std::string& tag) {
                             return "read ch 5 tag " + tag +
                                    " n=" + std::to_string(read_bytes(5).size()) +
                                    " param=" + hex4(0x7654321);
                         });
                     }});
    return cases;
}

class request_bytes : public ::testing::TestWithParam<request_case> {};

TEST_P(request_bytes, decoded_as_the_host_sent_them) {
    const request_case& c = GetParam();
    std::string const path = test::temp_capture(c.name);
    test::record(test::make_scenario(c.name, test::demo_board, c.work), path);
    c.check(decoded_messages(path));
}

INSTANTIATE_TEST_SUITE_P(decode, request_bytes, ::testing::ValuesIn(request_cases()),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace korvid::capture
