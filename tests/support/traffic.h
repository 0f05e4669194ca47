// Host traffic from many threads against a running simulated board, with
// every call, completion and frame recorded in a tag_model.
//
//     sim::board board(config);
//     test::traffic t(board);            // module loaded, board running and attached
//     board.set_reply_policy(...);       // may call t.board_took(request, answered)
//     ... threads call t.read / t.write / t.fire_and_forget / t.cancel / t.poll ...
//     ASSERT_TRUE(t.quiesce(max_reply_delay_ms)) << t.outstanding();
//     test::tag_summary s = t.check();   // what the replay found
//
// Reads and writes carry ids (see tag_model.h) that the caller chooses, one
// per call and unique in the run. A cancel is made while holding the link's
// mutual exclusion, so that its place among the link's holds is known.
// One traffic at a time per process: the completion callbacks find it
// through a module-wide pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "sim/board.h"
#include "tests/support/fault_machine.h"
#include "tests/support/frame_tap.h"
#include "tests/support/tag_model.h"

namespace korvid::test {

class traffic {
public:
    explicit traffic(sim::board& board);
    ~traffic();
    traffic(const traffic&) = delete;
    traffic& operator=(const traffic&) = delete;

    // Each returns what the driver returned; count below 8 is raised to 8
    // for a write, so that it carries its id.
    std::uint16_t read(std::uint8_t record, std::uint32_t id, std::int32_t count);
    std::uint16_t write(std::uint8_t record, std::uint32_t id, std::int32_t count);
    std::uint16_t fire_and_forget(std::uint8_t record, std::uint8_t which, std::int32_t arg);
    void cancel(std::uint8_t record);
    void poll();

    // For a reply policy: the board took this read or write and will (or
    // will not) answer it.
    void board_took(const sim::channel_request& request, bool answered);

    // Polls every millisecond of board time until the board has shown
    // nothing for longer than the longest reply delay; false when it still
    // shows something after QUIESCE_LIMIT_MS of board time.
    bool quiesce(std::uint32_t longest_delay_ms);
    static constexpr std::uint64_t QUIESCE_LIMIT_MS = 60'000;

    // What is still going on, in one line, without any lock of the driver's
    // (for a watchdog, whose threads may be stuck in the driver).
    std::string outstanding() const;

    // Tags taken in the driver now (read under the link's exclusion).
    std::size_t tags_taken() const;

    tag_summary check() const { return model_.check(true); }
    std::uint64_t completions() const { return completions_.load(); }
    std::uint64_t not_issued() const { return not_issued_.load(); }

    // Called by the completion callbacks; then the listener, if set before
    // the traffic began.
    void completed(std::uint32_t id);
    void on_completion(void (*listener)(std::uint32_t id)) { listener_ = listener; }

private:
    sim::board& board_;
    frame_tap tap_;
    tag_model model_;
    fault_machine machine_;
    std::atomic<std::uint64_t> completions_{0};
    std::atomic<std::uint64_t> not_issued_{0};
    void (*listener_)(std::uint32_t) = nullptr;
};

}  // namespace korvid::test
