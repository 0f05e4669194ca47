// The board's one classifier of messages, as the decoder, the benchmarks and
// the summary use it.
#include <gtest/gtest.h>

#include <vector>

#include "wire/message_kinds.h"

namespace korvid::wire {
namespace {

TEST(message_kinds_test, frames_are_classified_by_number_and_first_bytes) {
    struct sent_case {
        std::uint8_t mnum;
        std::vector<std::uint8_t> data;
        message_kind kind;
    };
    const sent_case sent[] = {
        {0x00, {MSG_FILE_DATA, FILE_BLOCK_MARK, 0x03, 0x00, 0xAA}, message_kind::file_block},
        {0x00, {MSG_FILE_DATA, FILE_END_MARK, 0, 0, 0}, message_kind::end_of_file},
        {0x85, {MSG_ANSWER}, message_kind::query_answer},
        {0x01, {REQ_30, 0}, message_kind::request_30},
        {0x7F, {REQ_3D, 5}, message_kind::request_3d},
        {0x02, {REQ_3F}, message_kind::request_3f},
        {0x02, {REQ_36}, message_kind::request_36},
        {0x03, {REQ_READ}, message_kind::read_request},
        {0x03, {REQ_WRITE}, message_kind::write_request},
        {0x03, {0x99}, message_kind::other_send},        // an unknown code under a tag
        {0x00, {REQ_READ}, message_kind::other_send},    // a request without a tag
        {0x80, {MSG_ANSWER}, message_kind::other_send},  // an answer to message 0
        {0x01, {}, message_kind::other_send},
    };
    for (const sent_case& c : sent)
        EXPECT_EQ(sent_kind(c.mnum, c.data), c.kind) << message_kind_name(c.kind);

    struct received_case {
        std::uint8_t mnum;
        std::uint8_t code;
        message_kind kind;
    };
    const received_case received[] = {
        {0x81, REQ_READ, message_kind::read_reply},
        {0xFF, REQ_WRITE, message_kind::write_reply},
        {0x81, REQ_30, message_kind::other_reply},
        {0x80, REQ_READ, message_kind::boot_message},  // tag 0 is no tag
        {0x00, MSG_FILE_REQ_A, message_kind::boot_message},
        {0x05, MSG_QUERY, message_kind::boot_message},
    };
    for (const received_case& c : received)
        EXPECT_EQ(received_kind(c.mnum, c.code), c.kind) << message_kind_name(c.kind);
}

// What the protocol needs: the frame, and two handshakes of three accesses;
// the boot's bare handshakes and the reset their own counts.
TEST(message_kinds_test, minimums_follow_the_handshakes) {
    EXPECT_EQ(message_minimum(message_kind::write_request, 512), 524u);
    EXPECT_EQ(message_minimum(message_kind::read_reply, 504), 516u);
    EXPECT_EQ(message_minimum(message_kind::end_of_file, 5), 17u);
    EXPECT_EQ(message_minimum(message_kind::boot_hello, 99), 3u);
    EXPECT_EQ(message_minimum(message_kind::boot_drain, 0), 1028u);
    EXPECT_EQ(message_minimum(message_kind::reset, 0), 1u);
    for (std::size_t k = 0; k < MESSAGE_KINDS; ++k)
        EXPECT_STRNE(message_kind_name(static_cast<message_kind>(k)), "?") << k;
}

}  // namespace
}  // namespace korvid::wire
