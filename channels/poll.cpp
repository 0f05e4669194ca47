// The poll: reads the board's messages while it shows attention and completes
// the pending reads and writes that their numbers name.
#include <cstring>

#include "channels/channels.h"
#include "channels/messages.h"
#include "host/host_services.h"
#include "link/board_link.h"
#include "platform/platform.h"

namespace korvid {
namespace {

// The callback that a matched reply calls, taken under the exclusion and
// called after it has been left.
struct completion {
    enum class kind { none, read, write } what = kind::none;
    std::uint32_t user = 0;
    read_done_fn read_done = nullptr;
    write_done_fn write_done = nullptr;
    std::uint16_t count = 0;
};

// The count for read_done: half the number in data bytes 2 and 3, but never
// more than the payload bytes this reply brought.
std::uint16_t read_count(std::uint16_t stored, const std::uint8_t* data) {
    if (stored < REPLY_PAYLOAD_AT) return 0;
    std::uint16_t board_order = 0;
    std::memcpy(&board_order, &data[REPLY_NUMBER_AT], sizeof board_order);
    auto const announced = static_cast<std::uint16_t>(swap16(board_order) >> 1);
    auto const payload = static_cast<std::uint16_t>(stored - REPLY_PAYLOAD_AT);
    return announced < payload ? announced : payload;
}

// Releases the reply's tag and takes the completion it names. Numbers up to
// the answer bit alone are no replies. Call with the link's mutual
// exclusion held.
completion match_reply(const msg_header& header, const received& got, const std::uint8_t* data) {
    completion c;
    if (header.mnum <= MNUM_ANSWER_BIT) return c;
    auto const tag = static_cast<std::uint8_t>(header.mnum & MNUM_TAG_MASK);
    channel_record* const record = tag_holder(tag);
    if (record == nullptr) return c;
    tag_free(tag);
    if (record->read_tag == tag) {
        record->read_tag = 0;
        c.what = completion::kind::read;
        c.user = record->read_user;
        c.read_done = record->read_done;
        c.count = read_count(got.stored, data);
    } else if (record->write_tag == tag) {
        record->write_tag = 0;
        c.what = completion::kind::write;
        c.user = record->write_user;
        c.write_done = record->write_done;
    }
    return c;
}

// Calls the completion's callback. A request made with a null callback has
// had its tag freed and its side cleared like any other; it calls nothing.
void run(const completion& c, const std::uint8_t* data) {
    switch (c.what) {
        case completion::kind::read:
            if (c.read_done != nullptr) c.read_done(c.user, c.count, &data[REPLY_PAYLOAD_AT]);
            break;
        case completion::kind::write:
            if (c.write_done != nullptr) c.write_done(c.user, WRITE_DONE_ZERO, WRITE_DONE_COUNT);
            break;
        case completion::kind::none: break;
    }
}

// Whether a message of the board's waits to be read. Sets
// more to false when the board shows no attention at all. Call with the
// link's mutual exclusion held: reading the status register takes what the
// board shows, so an unguarded read here could take the status that another
// thread's send is waiting for.
//
// A status that is the close an earlier exchange owed (a receive's ST_END
// after its idle window, a send's late acknowledgement) is taken and
// answered as that exchange would have answered it, and the poll goes on:
// the board then offers what it holds.
bool message_ready(bool& more) {
    if (attention_pending.load()) return true;
    if (!attention_raised()) {
        more = false;
        return false;
    }
    std::uint8_t const status = read_status();
    if (take_late_close(status)) return false;
    return status == ST_MSG_READY;
}

// One pass under the link's mutual exclusion: a look at the board, the
// message it offers, and the completion that a received reply names, if any. The exclusion is left
// before the caller runs the callback.
completion serve_pass(msg_header& header, std::uint8_t* data, bool& more) {
    completion c;
    link_lock_enter();
    if (board_booting) {
        // Another thread's device_init has the board: an idle poll.
        more = false;
    } else if (message_ready(more)) {
        received const got = msg_receive(header, data);  // acted on whether closed or not
        c = match_reply(header, got, data);
    }
    link_lock_leave();
    return c;
}

}  // namespace

std::int32_t device_poll(void*) {
    host_entry_hook();
    msg_header header{};
    std::uint8_t data[MSG_AREA_SIZE];
    std::uint32_t const start = platform::tick_ms();
    for (int pass = 0; pass < POLL_MAX_PASSES; ++pass) {
        if (pass > 0 && static_cast<std::uint32_t>(platform::tick_ms() - start) >= POLL_WINDOW_MS)
            break;
        bool more = true;
        completion const c = serve_pass(header, data, more);
        if (!more) break;
        run(c, data);
    }
    return 1;
}

}  // namespace korvid
