// A reference model of the request tags, replayed from the wire.
//
// Each read and write that a test issues carries a request id (8 hex digits
// at data byte 12: the read's first string, the write's first payload bytes;
// a read without a first string carries it in its second).
// A frame_tap hands the model every frame the driver wrote or read, numbered
// in the order of the link's holds; the test tells it what each call
// returned, where its cancels fell in that order, which completions its
// callbacks saw (with the reply they came from) and which requests the board
// took and answered. check() then replays the frames through the tag rules
// (lowest free tag, release on a failed send or a fire-and-forget send, a
// reply frees its tag and completes the holder only while the holder is its
// side's current request) and compares:
//  * each completion with the one the replay predicts for that reply, and
//    each predicted completion with one that happened; none twice;
//  * no tag handed out while another request held it;
//  * the board took only requests that the driver reported as issued;
//  * every issued request whose reply the board sent, and that was not
//    replaced or cancelled first, completed exactly once;
//  * optionally the driver's tag table and records against the replay's
//    free, pending and orphaned tags.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/frame_tap.h"

namespace korvid::test {

inline constexpr std::size_t REQUEST_ID_AT = 12;     // data byte of the id's first digit
inline constexpr std::size_t REQUEST_ID_DIGITS = 8;  // so a write carries at least 8 bytes

// The id as the request carries it: 8 hex digits, never a zero byte.
std::string request_id_text(std::uint32_t id);
// The id in a request's data bytes (the header not included), if it has one.
std::optional<std::uint32_t> request_id_in_data(const std::vector<std::uint8_t>& data);

struct tag_summary {
    std::size_t requests_sent = 0;  // read and write frames on the wire
    std::size_t issued = 0;         // reads and writes that returned 0
    std::size_t completions = 0;
    std::size_t orphaned = 0;       // issued, then replaced or cancelled before a reply came
    std::size_t pending = 0;        // at the end: tags held by their side's current request
    std::size_t orphaned_held = 0;  // at the end: tags held by a replaced or cancelled request
    std::size_t free = 0;           // at the end
    std::vector<std::string> faults;
};

class tag_model {
public:
    // Takes the tap's frames from now on.
    void attach(frame_tap& tap);

    // What the host saw: a read or write call's result, a cancel placed at
    // seq (taken from the tap while holding the link's mutual exclusion), a
    // completion with the reply it came from. A request issued without a
    // completion callback (calls_back false) completes like any other, but
    // its completion calls nothing, so none may be seen.
    void issued(std::uint32_t id, bool accepted, bool calls_back = true);
    void cancelled(std::uint64_t seq, std::uint8_t record);
    void completed(std::uint32_t id, std::uint64_t reply_seq);

    // What the board did: it took the request (accepted it at CMD_END) and,
    // if answered, will send its reply.
    void board_took(std::uint32_t id, bool answered);

    tag_summary check(bool compare_driver_state) const;

private:
    enum class kind : std::uint8_t { request, fire_and_forget, reply, cancel };
    struct event {
        std::uint64_t seq;
        std::uint32_t id;
        kind what;
        std::uint8_t mnum;
        std::uint8_t record;
        std::uint8_t side;  // 0 read, 1 write
    };
    struct board_record {
        bool taken = false;
        bool answered = false;
    };

    void frame_written(const tapped_frame& frame);
    void frame_read(const tapped_frame& frame);

    mutable std::mutex mutex_;
    std::vector<event> events_;
    std::map<std::uint32_t, bool> outcomes_;
    std::map<std::uint32_t, bool> without_callback_;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> completions_;
    std::map<std::uint32_t, board_record> board_;
    std::vector<std::string> frame_faults_;
};

}  // namespace korvid::test
