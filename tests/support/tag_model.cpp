// The tag model's record of the wire and its replay.
#include "tests/support/tag_model.h"

#include <algorithm>
#include <cstdio>

#include "channels/channels.h"
#include "channels/messages.h"
#include "wire/protocol.h"

namespace korvid::test {
namespace {

// Records what crossed the wire and what the host and board reported, then judges it all
// afterwards by replaying it. The recording methods append to event lists or fill maps under
// mutex_, from whatever thread they run on and without comparing anything, since a call's result
// may be recorded after its reply. check() holds the same mutex, sorts a copy of the events by
// sequence number, walks them through a table of tags and a table of current requests, and
// compares the outcome with the maps. Disagreements become text in the summary rather than
// stopping the replay.
constexpr std::uint8_t REPLY_BIT = 0x80;
constexpr int TAGS = 127;
constexpr int RECORDS = 6;

// The format must use %llu or %llx for each value, because all three are passed as unsigned long
// long; values the format does not use are ignored. Text past 159 characters is cut off.
std::string describe(const char* what, std::uint64_t a, std::uint64_t b = 0, std::uint64_t c = 0) {
    char text[160];
    std::snprintf(text, sizeof text, what, static_cast<unsigned long long>(a),
                  static_cast<unsigned long long>(b), static_cast<unsigned long long>(c));
    return text;
}

// Accepts only the lowercase digits that request_id_text writes, so an uppercase digit gives no
// id, as does data that ends before the eighth digit.
std::optional<std::uint32_t> parse_id(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    if (bytes.size() < at + REQUEST_ID_DIGITS) return std::nullopt;
    std::uint32_t id = 0;
    for (std::size_t i = 0; i < REQUEST_ID_DIGITS; ++i) {
        char const c = static_cast<char>(bytes[at + i]);
        std::uint32_t digit = 0;
        if (c >= '0' && c <= '9')
            digit = static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            digit = static_cast<std::uint32_t>(c - 'a' + 10);
        else
            return std::nullopt;
        // The shift binds tighter than the or: for "0000001f" the id is 1 after seven digits, then
        // 1 << 4 | 15 = 31.
        id = id << 4 | digit;
    }
    return id;
}

// The replay's view of one tag and of one side of a record.
struct holder {
    bool held = false;
    std::uint32_t id = 0;
    std::uint8_t record = 0;
    std::uint8_t side = 0;
};
// Because id 0 stands for an idle side, a real request must not use it: orphan() would not note it
// as displaced.
struct current_request {
    std::uint32_t id = 0;  // 0: the side is idle
    std::uint8_t tag = 0;
};

}  // namespace

std::string request_id_text(std::uint32_t id) {
    char text[REQUEST_ID_DIGITS + 1];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(id));
    return text;
}

std::optional<std::uint32_t> request_id_in_data(const std::vector<std::uint8_t>& data) {
    return parse_id(data, REQUEST_ID_AT);
}

// The callbacks keep a pointer to this model, so the tap must deliver no frame after the model is
// gone.
void tag_model::attach(frame_tap& tap) {
    tap.on_written([this](const tapped_frame& f) { frame_written(f); });
    tap.on_read([this](const tapped_frame& f) { frame_read(f); });
}

void tag_model::frame_written(const tapped_frame& frame) {
    std::lock_guard<std::mutex> guard(mutex_);
    const std::vector<std::uint8_t>& b = frame.bytes;
    if (b.size() < wire::HEADER_SIZE + 2) {
        frame_faults_.push_back(
            describe("frame %llu: a request without code and channel bytes", frame.seq));
        return;
    }
    std::uint8_t const code = b[wire::HEADER_SIZE];
    event e{frame.seq, 0, kind::fire_and_forget, b[0], b[wire::HEADER_SIZE + 1], 0};
    if (code == wire::REQ_READ || code == wire::REQ_WRITE) {
        std::optional<std::uint32_t> id = parse_id(b, wire::HEADER_SIZE + REQUEST_ID_AT);
        // Only a read has a second string to fall back on. A write without digits at the first
        // place goes straight to the fault below.
        if (!id && code == wire::REQ_READ)
            id = parse_id(b, wire::HEADER_SIZE + korvid::READ_SECOND_STRING_AT);
        // A frame that faults here is left out of events_, so the replay does not see the tag it
        // used.
        if (!id) {
            frame_faults_.push_back(
                describe("frame %llu: a read or write without an id", frame.seq));
            return;
        }
        e.what = kind::request;
        e.id = *id;
        e.side = code == wire::REQ_READ ? 0 : 1;
    }
    events_.push_back(e);
}

void tag_model::frame_read(const tapped_frame& frame) {
    std::lock_guard<std::mutex> guard(mutex_);
    // An empty frame gets number 0, which the replay skips as it does any number up to 0x80.
    std::uint8_t const mnum = frame.bytes.empty() ? 0 : frame.bytes[0];
    events_.push_back(event{frame.seq, 0, kind::reply, mnum, 0, 0});
}

// Kept by id and not as an event, since the call returns after its frame was written, perhaps even
// after its completion. In without_callback_ only the presence of an id counts, not the stored
// value.
void tag_model::issued(std::uint32_t id, bool accepted, bool calls_back) {
    std::lock_guard<std::mutex> guard(mutex_);
    outcomes_[id] = accepted;
    if (!calls_back) without_callback_[id] = true;
}

void tag_model::cancelled(std::uint64_t seq, std::uint8_t record) {
    std::lock_guard<std::mutex> guard(mutex_);
    events_.push_back(event{seq, 0, kind::cancel, 0, record, 0});
}

void tag_model::completed(std::uint32_t id, std::uint64_t reply_seq) {
    std::lock_guard<std::mutex> guard(mutex_);
    completions_.emplace_back(id, reply_seq);
}

void tag_model::board_took(std::uint32_t id, bool answered) {
    std::lock_guard<std::mutex> guard(mutex_);
    board_record& r = board_[id];
    r.taken = true;
    r.answered = answered;
}

tag_summary tag_model::check(bool compare_driver_state) const {
    std::lock_guard<std::mutex> guard(mutex_);
    tag_summary s;
    s.faults = frame_faults_;
    auto fault = [&s](std::string text) {
        // The limit of 20 includes the frame faults copied in above, so 20 of those leave no room
        // for faults from the replay.
        if (s.faults.size() < 20) s.faults.push_back(std::move(text));
    };

    std::vector<event> events = events_;
    // Threads may record events out of sequence order. The stable sort keeps events with equal
    // numbers in the order they were recorded.
    std::stable_sort(events.begin(), events.end(),
                     [](const event& a, const event& b) { return a.seq < b.seq; });

    // One extra entry lets a tag from 1 to 127 be its own index; entry 0 stays unused.
    std::array<holder, TAGS + 1> tags{};
    std::array<std::array<current_request, 2>, RECORDS> current{};
    std::map<std::uint64_t, std::uint32_t> predicted;  // reply seq -> completed id
    std::map<std::uint32_t, bool> orphaned;            // issued ids replaced or cancelled
    std::map<std::uint32_t, bool> sent;

    // A side's current request that a newer one or a cancel displaces.
    auto orphan = [&](current_request& c) {
        if (c.id != 0) orphaned[c.id] = true;
        // Only the side forgets the request; its entry in tags stays held until a reply frees it.
        c = current_request{};
    };

    for (const event& e : events) {
        switch (e.what) {
            case kind::request:
            case kind::fire_and_forget: {
                // Must come before any use of tags, which ends at index 127, while the byte can
                // reach 255.
                if (e.mnum < 1 || e.mnum > TAGS) {
                    fault(describe("frame %llu: request numbered %llu", e.seq, e.mnum));
                    break;
                }
                if (e.record >= RECORDS) {
                    fault(describe("frame %llu: channel byte %llu", e.seq, e.record));
                    break;
                }
                if (tags[e.mnum].held)
                    fault(describe("frame %llu: tag %llu handed out while request %llx holds it",
                                   e.seq, e.mnum, tags[e.mnum].id));
                // A fire-and-forget frame is checked against the present holders but takes no tag
                // itself.
                if (e.what == kind::fire_and_forget) break;
                ++s.requests_sent;
                sent[e.id] = true;
                auto const outcome = outcomes_.find(e.id);
                if (outcome == outcomes_.end()) {
                    fault(describe("request %llx was sent but its call never returned", e.id));
                    break;
                }
                if (!outcome->second) break;  // the failed send released its tag at once
                tags[e.mnum] = holder{true, e.id, e.record, e.side};
                // The old request has to be displaced before the new one is stored, or the new one
                // would be marked orphaned. Say read 5 holds tag 1 and read 6 follows on the same
                // record with tag 2: 5 is orphaned, reply 0x81 then frees tag 1 and predicts
                // nothing, and reply 0x82 predicts the completion of 6.
                orphan(current[e.record][e.side]);
                current[e.record][e.side] = current_request{e.id, e.mnum};
                break;
            }
            case kind::reply: {
                if (e.mnum <= REPLY_BIT) break;
                auto const tag = static_cast<std::uint8_t>(e.mnum & 0x7F);
                // A copy, because the table entry is cleared before the holder's record, side and
                // id are used.
                holder const h = tags[tag];
                if (!h.held) break;
                tags[tag] = holder{};
                current_request& c = current[h.record][h.side];
                if (c.id == h.id) {
                    predicted[e.seq] = h.id;
                    c = current_request{};
                }
                break;
            }
            case kind::cancel:
                if (e.record >= RECORDS) break;
                orphan(current[e.record][0]);
                orphan(current[e.record][1]);
                break;
        }
    }
    // Completions seen against completions predicted.
    std::map<std::uint32_t, int> seen_count;
    std::map<std::uint64_t, std::uint32_t> seen;
    for (const auto& [id, seq] : completions_) {
        // Testing for exactly 2 reports a request once, however often it completed.
        if (++seen_count[id] == 2) fault(describe("request %llx completed twice", id));
        if (!seen.emplace(seq, id).second)
            fault(describe("reply %llu completed two requests", seq));
        auto const p = predicted.find(seq);
        // Tested first, because the replay predicts a completion for such a request too, and a
        // matching prediction would otherwise let the forbidden callback pass.
        if (without_callback_.count(id) != 0)
            fault(describe("request %llx has no callback, yet one was called", id));
        else if (p == predicted.end())
            fault(
                describe("request %llx completed by reply %llu, which completes nothing", id, seq));
        else if (p->second != id)
            fault(
                describe("reply %llu completed request %llx instead of %llx", seq, id, p->second));
    }
    // The other direction: the loop above starts from completions that happened and cannot notice
    // one that is absent.
    for (const auto& [seq, id] : predicted)
        if (seen.count(seq) == 0 && without_callback_.count(id) == 0)
            fault(describe("reply %llu should have completed request %llx", seq, id));

    // The board and the driver agree on what was issued; what was issued and
    // answered, and still current when its answer came, completed.
    for (const auto& [id, rec] : board_) {
        auto const outcome = outcomes_.find(id);
        if (outcome == outcomes_.end() || !outcome->second)
            fault(describe("the board took request %llx, which the driver reported as failed", id));
    }
    for (const auto& [id, accepted] : outcomes_) {
        if (!accepted) continue;
        ++s.issued;
        if (sent.count(id) == 0) fault(describe("request %llx issued without a frame", id));
        auto const b = board_.find(id);
        bool const answered = b != board_.end() && b->second.answered;
        bool const was_orphaned = orphaned.count(id) != 0;
        if (was_orphaned) ++s.orphaned;
        // An answered request whose reply never reached the driver has no prediction, so this
        // count is what reveals it. Orphaned requests are exempt here; if one did complete, the
        // comparison with the predictions reports it.
        if (answered && !was_orphaned && without_callback_.count(id) == 0 && seen_count[id] != 1)
            fault(describe("request %llx was answered but completed %llu times", id,
                           static_cast<std::uint64_t>(seen_count[id])));
    }
    s.completions = completions_.size();

    // The tags at the end.
    for (int t = 1; t <= TAGS; ++t) {
        // Each tag falls into exactly one of three groups, so free, pending and orphaned_held add
        // up to 127.
        const holder& h = tags[t];
        if (!h.held) {
            ++s.free;
        } else if (current[h.record][h.side].id == h.id) {
            ++s.pending;
        } else {
            ++s.orphaned_held;
        }
        if (!compare_driver_state) continue;
        // The driver's table starts at 0 and tags at 1, so tag 1 is entry 0. These driver
        // variables are read under the model's mutex alone, so traffic must have stopped before a
        // check that compares them.
        channel_record* const entry = korvid::tag_table[t - 1];
        if (!h.held && entry != nullptr)
            fault(describe("tag %llu is taken in the driver and free in the replay", t));
        if (h.held && entry != &korvid::channel_records[h.record])
            fault(describe("tag %llu should refer to record %llu", t, h.record));
    }
    if (compare_driver_state) {
        for (int r = 0; r < RECORDS; ++r) {
            const channel_record& rec = korvid::channel_records[r];
            // An idle side has tag 0 in the replay, so the driver's record must hold 0 there as
            // well.
            if (rec.read_tag != current[r][0].tag)
                fault(describe("record %llu: read_tag %llu, replay %llu", r, rec.read_tag,
                               current[r][0].tag));
            if (rec.write_tag != current[r][1].tag)
                fault(describe("record %llu: write_tag %llu, replay %llu", r, rec.write_tag,
                               current[r][1].tag));
        }
    }
    return s;
}

}  // namespace korvid::test
