// The frame tap: written frames assembled from the header's length, read
// frames per thread up to that thread's CMD_MSG_READ.
#include "tests/support/frame_tap.h"

#include "wire/protocol.h"

namespace korvid::test {
namespace {

// What one thread is reading through one tap.
struct reader_state {
    const frame_tap* owner = nullptr;
    std::vector<std::uint8_t> reading;
    tapped_frame last;
};

thread_local reader_state reader;

reader_state& reader_for(const frame_tap* tap) {
    if (reader.owner != tap) reader = reader_state{tap, {}, {}};
    return reader;
}

bool frame_complete(const std::vector<std::uint8_t>& bytes) {
    if (bytes.size() < wire::HEADER_SIZE) return false;
    std::size_t const len = static_cast<std::size_t>(bytes[4] << 8 | bytes[5]);
    return bytes.size() == wire::HEADER_SIZE + len;
}

}  // namespace

void frame_tap::on_written(listener l) {
    std::lock_guard<std::mutex> guard(mutex_);
    written_ = std::move(l);
}

void frame_tap::on_read(listener l) {
    std::lock_guard<std::mutex> guard(mutex_);
    read_ = std::move(l);
}

void frame_tap::data_out(std::uint8_t value) {
    std::lock_guard<std::mutex> guard(mutex_);
    writing_.push_back(value);
    if (!frame_complete(writing_)) return;
    tapped_frame const frame{++seq_, std::move(writing_)};
    writing_.clear();
    if (written_) written_(frame);
}

void frame_tap::data_in(std::uint8_t value) { reader_for(this).reading.push_back(value); }

void frame_tap::command(std::uint8_t value) {
    reader_state& r = reader_for(this);
    if (value != wire::CMD_MSG_READ) {
        // A drain's reads, or anything else that is not a frame.
        r.reading.clear();
        return;
    }
    std::lock_guard<std::mutex> guard(mutex_);
    r.last = tapped_frame{++seq_, std::move(r.reading)};
    r.reading.clear();
    if (read_) read_(r.last);
}

std::uint64_t frame_tap::next_seq() {
    std::lock_guard<std::mutex> guard(mutex_);
    return ++seq_;
}

const tapped_frame& frame_tap::last_read_here() const { return reader_for(this).last; }

}  // namespace korvid::test
