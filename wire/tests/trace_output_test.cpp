// The text and JSON forms of a decoded trace.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "wire/tests/test_log.h"
#include "wire/timeline_json.h"

namespace korvid::wire {
namespace {

using namespace testing;

TEST(trace_output_test, timeline_has_a_track_per_kind_and_an_event_per_message) {
    access_log log;
    log.accepted_send(WRITE_FRAME).received(WRITE_REPLY);
    std::ostringstream json;
    write_timeline_json(json, decode(BASE, log.log()));
    std::string const text = json.str();
    EXPECT_EQ(text.rfind(R"({"displayTimeUnit":"ms","otherData":{"clock":"board clock",)"
                         R"("time_unit":"us"},"traceEvents":[)"
                         "\n",
                         0),
              0u);
    EXPECT_EQ(text.substr(text.size() - 4), "\n]}\n");
    EXPECT_NE(
        text.find(R"("tid":4,"ts":0,"dur":25,"cat":"write request","name":"write ch 2 tag 1 n=2")"),
        std::string::npos);
    EXPECT_NE(text.find(R"("tid":5,"ts":26,"dur":15,"cat":"write reply")"), std::string::npos);
    EXPECT_NE(text.find(R"({"ph":"i","pid":1,"tid":7,"ts":26,"s":"t")"), std::string::npos);
}

// Written as the decoder goes, the events still make one JSON document.
TEST(trace_output_test, a_streamed_timeline_parses_as_json) {
    access_log log;
    log.accepted_send(WRITE_FRAME).flags(0x00, 3).received(WRITE_REPLY);
    std::ostringstream json;
    timeline_writer writer(json);
    trace_decoder decoder(BASE, writer);
    for (const port_access& a : log.log()) decoder.feed(a);
    decoder.finish();
    writer.finish();
    nlohmann::json const doc = nlohmann::json::parse(json.str());
    // Seven tracks' names and order and the two processes' names, then two
    // messages, four waits and four attentions; the host thread's track
    // (its name and order) and the two messages again on it.
    ASSERT_EQ(doc.at("traceEvents").size(), 16u + 2 + 4 + 4 + 2 + 2);
    std::vector<std::string> names;
    for (const nlohmann::json& e : doc["traceEvents"])
        if (e["ph"] == "X" && e["cat"] != "wait" && e["pid"] == 1) names.push_back(e["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"write ch 2 tag 1 n=2", "write reply ch 2 tag 1"}));

    std::ostringstream empty;
    timeline_writer nothing(empty);
    nothing.finish();
    EXPECT_EQ(nlohmann::json::parse(empty.str()).at("traceEvents").size(), 16u);
}

// Each host thread has its track, named when its first exchange comes, with
// the exchanges it began; the tracks per kind keep every exchange.
TEST(trace_output_test, the_timeline_has_a_track_per_host_thread) {
    access_log log;
    log.on_thread(2).accepted_send(WRITE_FRAME).on_thread(0).received(WRITE_REPLY);
    std::ostringstream json;
    write_timeline_json(json, decode(BASE, log.log()));
    nlohmann::json const doc = nlohmann::json::parse(json.str());
    std::vector<std::pair<int, std::string>> tracks;  // tid and name, host threads' process
    std::vector<std::pair<int, std::string>> on_threads;
    std::size_t on_kinds = 0;
    for (const nlohmann::json& e : doc.at("traceEvents")) {
        if (e.value("pid", 0) == 2 && e["name"] == "thread_name")
            tracks.emplace_back(e["tid"], e["args"]["name"]);
        if (e["ph"] != "X" || e["cat"] == "wait") continue;
        if (e["pid"] == 2)
            on_threads.emplace_back(e["tid"], e["cat"]);
        else
            ++on_kinds;
    }
    using track_list = std::vector<std::pair<int, std::string>>;
    EXPECT_EQ(tracks, (track_list{{3, "host thread 3"}, {1, "host thread 1"}}));
    EXPECT_EQ(on_threads, (track_list{{3, "write request"}, {1, "write reply"}}));
    EXPECT_EQ(on_kinds, 2u);
}

TEST(trace_output_test, json_strings_escape_what_the_board_may_send) {
    EXPECT_EQ(json_string("a\"b\\c"), R"("a\"b\\c")");
    EXPECT_EQ(json_string(std::string("\x01\n\xFF", 3)), R"("\u0001\n\ufffd")");
}

}  // namespace
}  // namespace korvid::wire
