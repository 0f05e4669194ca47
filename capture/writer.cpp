// The capture writer: runs folded, records packed into checked chunks, each
// chunk flushed to the file as soon as it closes.
#include "capture/writer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>

#include "wire/protocol.h"

namespace korvid::capture {
namespace {

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint8_t op_byte(op o, std::uint8_t high = 0) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(o) | high << 4);
}

}  // namespace

std::unique_ptr<capture_writer> capture_writer::create(const std::string& path,
                                                       const capture_info& info,
                                                       std::string& error) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        error = "can't write the capture to '" + path + "'";
        return nullptr;
    }
    std::string const text = header_text(info);
    std::vector<std::uint8_t> head(FILE_MAGIC.begin(), FILE_MAGIC.end());
    put_u16(head, FORMAT_VERSION);
    put_u16(head, 0);
    put_u32(head, static_cast<std::uint32_t>(text.size()));
    std::span<const std::uint8_t> const text_bytes{
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    put_u32(head, crc32(text_bytes));
    head.insert(head.end(), text_bytes.begin(), text_bytes.end());
    if (std::fwrite(head.data(), 1, head.size(), f) != head.size() || std::fflush(f) != 0) {
        std::fclose(f);
        error = "can't write the capture to '" + path + "'";
        return nullptr;
    }
    auto w = std::unique_ptr<capture_writer>(new capture_writer(f, info.port_base));
    w->history_.last_tick = info.start_tick;
    return w;
}

capture_writer::~capture_writer() { close(); }

namespace {

element machine_element(element_kind kind, std::uint64_t time_us, std::uint16_t port,
                        std::uint32_t value) {
    element e;
    e.kind = kind;
    e.time_us = time_us;
    e.port = port;
    e.value = value;
    return e;
}

}  // namespace

void capture_writer::port_in(std::uint64_t time_us, std::uint16_t port, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    add(machine_element(element_kind::port_in, time_us, port, value));
}

void capture_writer::port_out(std::uint64_t time_us, std::uint16_t port, std::uint8_t value) {
    std::lock_guard lock(mutex_);
    add(machine_element(element_kind::port_out, time_us, port, value));
}

void capture_writer::tick(std::uint64_t time_us, std::uint32_t value) {
    std::lock_guard lock(mutex_);
    add(machine_element(element_kind::tick, time_us, 0, value));
}

void capture_writer::sleep(std::uint64_t time_us, std::uint32_t ms) {
    std::lock_guard lock(mutex_);
    add(machine_element(element_kind::sleep, time_us, 0, ms));
}

void capture_writer::write(const element& e) {
    switch (e.kind) {
        case element_kind::port_in:
            port_in(e.time_us, e.port, static_cast<std::uint8_t>(e.value));
            break;
        case element_kind::port_out:
            port_out(e.time_us, e.port, static_cast<std::uint8_t>(e.value));
            break;
        case element_kind::tick: tick(e.time_us, e.value); break;
        case element_kind::sleep: sleep(e.time_us, e.value); break;
        case element_kind::call: call(e.time_us, e.id, e.payload); break;
        case element_kind::ret: ret(e.time_us, e.id, e.result); break;
        case element_kind::end: break;
    }
}

// A poll is made again and again while the host idles, so its call and
// return fold like accesses; any other call closes the chunk, so that the
// file shows each call the moment it is made.
void capture_writer::call(std::uint64_t time_us, call_id id,
                          std::span<const std::uint8_t> payload) {
    element e;
    e.kind = element_kind::call;
    e.time_us = time_us;
    e.id = id;
    e.payload.assign(payload.begin(), payload.end());
    std::lock_guard lock(mutex_);
    add(e);
    if (id != call_id::slot_0) {
        close_run();
        flush_chunk();
    }
}

void capture_writer::ret(std::uint64_t time_us, call_id id, std::int64_t result) {
    element e;
    e.kind = element_kind::ret;
    e.time_us = time_us;
    e.id = id;
    e.result = result;
    std::lock_guard lock(mutex_);
    add(e);
    if (id != call_id::slot_0) {
        close_run();
        flush_chunk();
    }
}

void capture_writer::close() {
    std::lock_guard lock(mutex_);
    if (file_ == nullptr) return;
    close_block();
    close_run();
    chunk_.push_back(op_byte(op::end));
    ++chunk_records_;
    flush_chunk();
    if (std::fclose(file_) != 0) failed_ = true;
    file_ = nullptr;
}

bool capture_writer::ok() const {
    std::lock_guard lock(mutex_);
    return !failed_;
}

std::uint64_t capture_writer::elements() const {
    std::lock_guard lock(mutex_);
    return elements_;
}

// ---- Folding -------------------------------------------------------------------------------

bool capture_writer::chunk_due(std::uint64_t time_us) const {
    if (chunk_records_ == 0 && !run_.active && !block_.active) return false;
    return chunk_records_ >= CHUNK_RECORDS ||
           (time_us > chunk_start_us_ && time_us - chunk_start_us_ >= CHUNK_SPAN_US);
}

void capture_writer::add(const element& e) {
    if (file_ == nullptr) return;
    if (e.kind != element_kind::call && e.kind != element_kind::ret) ++elements_;
    bool const data = (e.kind == element_kind::port_in || e.kind == element_kind::port_out) &&
                      e.port == base_ + wire::PORT_DATA;
    if (block_.active) {
        if (data && e.kind == block_.kind && block_.bytes.size() < BLOCK_MAX &&
            !chunk_due(e.time_us)) {
            block_.bytes.push_back(static_cast<std::uint8_t>(e.value));
            block_.last_us = std::max(block_.last_us, e.time_us);
            history_.note(e);
            return;
        }
        close_block();
    }
    if (run_.active) {
        const element& expected = run_.cycle[run_.count % static_cast<std::uint32_t>(run_.period)];
        if (e.same_as(expected) && run_.count < RUN_MAX && !chunk_due(e.time_us)) {
            ++run_.count;
            run_.last_us = std::max(run_.last_us, e.time_us);
            history_.note(e);
            return;
        }
        close_run();
    }
    if (chunk_due(e.time_us)) flush_chunk();
    if (chunk_records_ == 0) chunk_start_us_ = e.time_us;

    if (data) {
        block_.active = true;
        block_.kind = e.kind;
        block_.port = e.port;
        block_.bytes.assign(1, static_cast<std::uint8_t>(e.value));
        block_.first = e;
        block_.last_us = std::max(last_time_us_, e.time_us);
        history_.note(e);
        return;
    }
    for (int period = 1; period <= history_.size(); ++period) {
        if (!e.same_as(history_.back(period))) continue;
        run_.active = true;
        run_.period = period;
        run_.count = 1;
        run_.first = e;
        run_.tick_base = history_.last_tick;
        run_.last_us = std::max(last_time_us_, e.time_us);
        for (int i = 0; i < period; ++i)
            run_.cycle[static_cast<std::size_t>(i)] = history_.back(period - i);
        history_.note(e);
        return;
    }
    emit(e, history_.last_tick);
    history_.note(e);
}

void capture_writer::close_run() {
    if (!run_.active) return;
    run_.active = false;
    if (run_.count == 1) {
        emit(run_.first, run_.tick_base);
        return;
    }
    chunk_.push_back(op_byte(op::repeat));
    emit_dt(run_.last_us);
    put_varint(chunk_, static_cast<std::uint64_t>(run_.period));
    put_varint(chunk_, run_.count);
    ++chunk_records_;
}

// The op byte with the port's code, the time, and the port itself when it
// lies outside the block.
void capture_writer::emit_head(op o, std::uint16_t port, std::uint64_t time_us) {
    bool const in_block = port >= base_ && port - base_ < wire::PORT_COUNT;
    chunk_.push_back(
        op_byte(o, static_cast<std::uint8_t>(in_block ? port - base_ : PORT_EXPLICIT)));
    emit_dt(time_us);
    if (!in_block) put_u16(chunk_, port);
}

void capture_writer::close_block() {
    if (!block_.active) return;
    block_.active = false;
    if (block_.bytes.size() == 1) {
        emit(block_.first, history_.last_tick);
        return;
    }
    emit_head(block_.kind == element_kind::port_in ? op::block_in : op::block_out, block_.port,
              block_.last_us);
    put_varint(chunk_, block_.bytes.size());
    chunk_.insert(chunk_.end(), block_.bytes.begin(), block_.bytes.end());
    ++chunk_records_;
}

void capture_writer::emit_dt(std::uint64_t time_us) {
    std::uint64_t const t = std::max(time_us, last_time_us_);
    put_varint(chunk_, t - last_time_us_);
    last_time_us_ = t;
}

void capture_writer::emit(const element& e, std::uint32_t tick_base) {
    switch (e.kind) {
        case element_kind::port_in:
        case element_kind::port_out: {
            bool const in_block = e.port >= base_ && e.port - base_ < wire::PORT_COUNT;
            auto const high = static_cast<std::uint8_t>(in_block ? e.port - base_ : PORT_EXPLICIT);
            chunk_.push_back(
                op_byte(e.kind == element_kind::port_in ? op::port_in : op::port_out, high));
            emit_dt(e.time_us);
            if (!in_block) put_u16(chunk_, e.port);
            chunk_.push_back(static_cast<std::uint8_t>(e.value));
            break;
        }
        case element_kind::tick:
            chunk_.push_back(op_byte(op::tick));
            emit_dt(e.time_us);
            put_varint(chunk_, zigzag(static_cast<std::int32_t>(e.value - tick_base)));
            break;
        case element_kind::sleep:
            chunk_.push_back(op_byte(op::sleep));
            emit_dt(e.time_us);
            put_varint(chunk_, e.value);
            break;
        case element_kind::call:
            chunk_.push_back(op_byte(op::call));
            emit_dt(e.time_us);
            chunk_.push_back(static_cast<std::uint8_t>(e.id));
            put_varint(chunk_, e.payload.size());
            chunk_.insert(chunk_.end(), e.payload.begin(), e.payload.end());
            break;
        case element_kind::ret:
            chunk_.push_back(op_byte(op::ret));
            emit_dt(e.time_us);
            chunk_.push_back(static_cast<std::uint8_t>(e.id));
            put_varint(chunk_, zigzag(e.result));
            break;
        case element_kind::end: return;
    }
    ++chunk_records_;
}

void capture_writer::flush_chunk() {
    if (chunk_.empty()) return;
    std::vector<std::uint8_t> prefix;
    put_u32(prefix, static_cast<std::uint32_t>(chunk_.size()));
    put_u32(prefix, crc32(chunk_));
    if (std::fwrite(prefix.data(), 1, prefix.size(), file_) != prefix.size() ||
        std::fwrite(chunk_.data(), 1, chunk_.size(), file_) != chunk_.size() ||
        std::fflush(file_) != 0)
        failed_ = true;
    chunk_.clear();
    chunk_records_ = 0;
}

std::string host_description(const char* program) {
    char name[256] = "an unnamed machine";
#ifdef _WIN32
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) std::snprintf(name, sizeof name, "an unnamed machine");
#else
    if (::gethostname(name, sizeof name - 1) != 0)
        std::snprintf(name, sizeof name, "an unnamed machine");
    name[sizeof name - 1] = '\0';
#endif
    return std::string(program) + " on " + name;
}

}  // namespace korvid::capture
