// The capture writer: runs folded, records packed into chunks on the
// caller's thread, each closed chunk compressed and written by the writer's
// own thread.
#include "capture/writer.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "wire/protocol.h"

#ifdef _WIN32
#include "winhost/process_exit.h"
#endif

namespace korvid::capture {

// ---- The file --------------------------------------------------------------------------------
// Unbuffered: each write goes to the operating system at once, so a process
// that dies leaves every chunk written whole, and nothing half of one but
// what truncate can take back.
class capture_file {
public:
    // Opens or empties the file at path and hands its ownership to the caller. On failure the
    // result is null and reason holds the system's words; on success reason is left as it was.
    static std::unique_ptr<capture_file> create(const std::string& path, std::string& reason) {
        auto f = std::unique_ptr<capture_file>(new capture_file);
#ifdef _WIN32
        // Other processes may open the file for reading while the capture runs. CREATE_ALWAYS
        // empties a file that is already there, so an earlier capture at the same path is lost.
        f->handle_ = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                 CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f->handle_ == INVALID_HANDLE_VALUE) {
            reason = system_reason();
            return nullptr;
        }
#else
        // As on Windows, an existing file is emptied. O_CLOEXEC keeps the descriptor out of
        // programs that the host starts with exec.
        f->fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (f->fd_ < 0) {
            reason = system_reason();
            return nullptr;
        }
#endif
        return f;
    }

    // The system's words for the last failure of this thread.
    static std::string system_reason() {
#ifdef _WIN32
        return std::system_category().message(static_cast<int>(GetLastError()));
#else
        return std::generic_category().message(errno);
#endif
    }
    // What the system said of the first write, truncation or close that failed.
    const std::string& failure() const { return failure_; }
    ~capture_file() { close(); }

    // Returns true once the whole of p is handed over. A system call may take less than asked, so
    // the loop goes on from where it stopped; after a failure the file may hold part of p.
    bool write(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
#ifdef _WIN32
            DWORD done = 0;
            // WriteFile counts in a DWORD, so a larger buffer goes in parts of at most 1 GiB: 2.5
            // GiB takes at least three calls.
            DWORD const part = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
            if (!WriteFile(handle_, p, part, &done, nullptr) || done == 0) return failed();
#else
            ssize_t const done = ::write(fd_, p, n);
            if (done < 0) return failed();
            // A write of nothing sets no errno, and trying again could loop for ever. It counts as
            // a full disk, and errno is set so that failed() has a reason to read.
            if (done == 0) {
                errno = ENOSPC;
                return failed();
            }
#endif
            p += done;
            n -= static_cast<std::size_t>(done);
        }
        return true;
    }

    // Cuts the file to size; the next write goes there.
    bool truncate(std::uint64_t size) {
#ifdef _WIN32
        LARGE_INTEGER at{};
        at.QuadPart = static_cast<LONGLONG>(size);
        return SetFilePointerEx(handle_, at, nullptr, FILE_BEGIN) && SetEndOfFile(handle_);
#else
        // ftruncate leaves the file position where it was. Without the seek the next write would
        // start past the new end and leave a gap of zeros.
        return ::ftruncate(fd_, static_cast<off_t>(size)) == 0 &&
               ::lseek(fd_, static_cast<off_t>(size), SEEK_SET) >= 0;
#endif
    }

    // A second close does nothing and reports success, because the handle is reset after the
    // first. The destructor relies on this when the writer has closed the file already.
    bool close() {
#ifdef _WIN32
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        bool const ok = CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
#else
        if (fd_ < 0) return true;
        bool const ok = ::close(fd_) == 0;
        fd_ = -1;
#endif
        return ok;
    }

private:
    capture_file() = default;
    // Has to run right after the system call that failed, before another call replaces the
    // thread's error code. The first reason is kept; later failures often just follow from it.
    bool failed() {
        if (failure_.empty()) failure_ = system_reason();
        return false;
    }
    std::string failure_;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#else
    int fd_ = -1;
#endif
};

namespace {
// Deflate's fastest level: a hundred megabytes of records a minute stay far
// below what it keeps up with, and the repeats that are left after the
// folding are what it finds at any level.
constexpr int DEFLATE_LEVEL = 1;
}  // namespace

// One zlib stream, set up once and reset for each chunk, which spares its allocations. Negative
// window bits (-15) select raw deflate with a 32 KiB window and no zlib header or checksum; the
// chunk prefix carries a CRC of its own.
struct capture_writer::deflater {
    z_stream z{};
    bool ready = false;
    deflater() {
        ready = deflateInit2(&z, DEFLATE_LEVEL, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~deflater() {
        // deflateEnd belongs to a stream that deflateInit2 accepted, so a failed start skips it.
        if (ready) deflateEnd(&z);
    }
};

namespace {

// A wait of the process that is going away is bounded by these.
constexpr auto LOCK_WAIT_AT_THE_END = std::chrono::milliseconds(500);
// Also the bound for sync and wait_written, which return after it even when chunks are still
// waiting.
constexpr auto WRITE_WAIT_AT_THE_END = std::chrono::seconds(5);
// Chunks queued for the writer's thread before a record waits for it.
constexpr std::size_t QUEUE_MAX = 32;
// Once this has passed, flush_chunk queues its chunk all the same: the queue then grows past
// QUEUE_MAX and no record is given up.
constexpr auto QUEUE_WAIT = std::chrono::seconds(10);

// Low byte first, whatever the machine's own order: 0x02A0 goes out as A0 02.
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

// Low byte first: 0x00010203 goes out as 03 02 01 00.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The same byte order as put_u32, but over four bytes that exist already. write_chunk uses it to
// fill the prefix once the compressed size is known.
void set_u32(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Packs the op into the low four bits and its small argument into the high four: op 5 with
// argument 3 gives 0x35. Both have to be below 16, since the cast drops higher bits and a larger
// op would run into the argument.
std::uint8_t op_byte(op o, std::uint8_t high = 0) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(o) | high << 4);
}

// The value's meaning follows the kind: a port's byte, a tick count, a sleep's milliseconds, or 1
// and 0 for a lock taken and left. The thread is left for the caller to fill in under the mutex.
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

std::uint64_t this_thread_os_id() {
#ifdef _WIN32
    return GetCurrentThreadId();
#else
    // The id stays the same for the thread's life, so one system call per thread is enough.
    thread_local std::uint64_t const id = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    return id;
#endif
}

bool process_exiting() {
#ifdef _WIN32
    return windows::process_exiting();
#else
    // Off Windows no exit is detected, so take() waits for the mutex as long as it needs.
    return false;
#endif
}

// Writes the header on the calling thread, then starts the writer's thread, so the header comes
// before the first chunk. A null result comes with error filled in. After opened is set to true, a
// failure leaves a file behind at path.
std::unique_ptr<capture_writer> capture_writer::create(const std::string& path,
                                                       const capture_info& info, std::string& error,
                                                       bool* opened) {
    // Looked up now, not first while the process exits.
    static_cast<void>(process_exiting());
    std::string reason;
    std::unique_ptr<capture_file> f = capture_file::create(path, reason);
    if (!f) {
        error = "can't create the capture '" + path + "': " + reason;
        return nullptr;
    }
    if (opened) *opened = true;
    error = "can't write the capture to '" + path + "'";
    std::string const text = header_text(info);
    // Header layout: magic, format version (2 bytes), two zero bytes, text length (4), CRC-32 of
    // the text (4), then the text itself.
    std::vector<std::uint8_t> head(FILE_MAGIC.begin(), FILE_MAGIC.end());
    put_u16(head, FORMAT_VERSION);
    put_u16(head, 0);
    put_u32(head, static_cast<std::uint32_t>(text.size()));
    std::span<const std::uint8_t> const text_bytes{
        reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    put_u32(head, crc32(text_bytes));
    head.insert(head.end(), text_bytes.begin(), text_bytes.end());
    if (!f->write(head.data(), head.size())) {
        error += ": " + f->failure();
        return nullptr;
    }
    auto w = std::unique_ptr<capture_writer>(new capture_writer(std::move(f), info.port_base));
    if (!w->deflater_->ready) {
        error = "can't start the compression of the capture '" + path + "'";
        return nullptr;
    }
    error.clear();
    // written_ is the length up to which the file is known to be whole. close_as cuts back to it
    // when a chunk may be there in part.
    w->written_ = head.size();
    // The first tick record is written as its distance from the header's start tick, so this has
    // to be the same value the header was made from.
    w->history_.last_tick = info.start_tick;
    // Started last, when the fields the thread uses are set. It holds a plain pointer to the
    // writer, which stays at one address inside its unique_ptr.
    w->compressor_ = std::thread([raw = w.get()] { raw->compressor_main(); });
    return w;
}

capture_writer::capture_writer(std::unique_ptr<capture_file> file, std::uint16_t base)
    : file_(std::move(file)), base_(base), deflater_(std::make_unique<deflater>()) {
    // record_added looks at the size after a record has gone in, so a chunk ends a little past its
    // target. The extra 1024 bytes spare a reallocation for that last record, unless it carries a
    // long payload.
    chunk_.reserve(CHUNK_TARGET_BYTES + 1024);
}

// close() returns at once when the capture has ended already, so a thread that is still joinable
// is joined here. Destroying a joinable std::thread would end the process.
capture_writer::~capture_writer() {
    close();
    if (compressor_.joinable()) compressor_.join();
}

// ---- The records' sources ----------------------------------------------------------------------

bool capture_writer::take(std::unique_lock<std::timed_mutex>& lock) {
    // Gets the mutex for a record. While the process exits, the holder may be a stopped thread
    // that will not let go, so a busy mutex then costs the record instead of a hang, and dropped_
    // makes ok() report the loss.
    if (lock.try_lock()) return true;
    if (process_exiting()) {
        dropped_.store(true);
        return false;
    }
    lock.lock();
    return true;
}

// Maps an operating system thread id to a small index in order of first appearance, which is what
// the records carry. The last answer is remembered, so a thread that makes many records in a row
// skips the search. Call with the mutex held.
std::uint16_t capture_writer::thread_of(std::uint64_t os) {
    if (have_last_thread_ && os == last_os_thread_) return last_thread_;
    auto const it = std::find(threads_.begin(), threads_.end(), os);
    std::size_t index = static_cast<std::size_t>(it - threads_.begin());
    if (it == threads_.end()) {
        if (threads_.size() < THREADS_MAX) {
            threads_.push_back(os);
            announced_.push_back(false);
        }
        index = threads_.size() - 1;  // past the most, the last one stands for the rest
    }
    last_os_thread_ = os;
    last_thread_ = static_cast<std::uint16_t>(index);
    have_last_thread_ = true;
    return last_thread_;
}

void capture_writer::port_in(std::uint64_t time_us, std::uint16_t port, std::uint8_t value) {
    // A cheap way out after the end, without the mutex. The read may be slightly stale, so add()
    // checks open_ again under the mutex.
    if (closed_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!take(lock)) return;
    element e = machine_element(element_kind::port_in, time_us, port, value);
    e.thread = thread_of_caller();
    add(std::move(e));
}

void capture_writer::port_out(std::uint64_t time_us, std::uint16_t port, std::uint8_t value) {
    if (closed_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!take(lock)) return;
    element e = machine_element(element_kind::port_out, time_us, port, value);
    e.thread = thread_of_caller();
    add(std::move(e));
}

void capture_writer::tick(std::uint64_t time_us, std::uint32_t value) {
    if (closed_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!take(lock)) return;
    element e = machine_element(element_kind::tick, time_us, 0, value);
    e.thread = thread_of_caller();
    add(std::move(e));
}

void capture_writer::sleep(std::uint64_t time_us, std::uint32_t ms) {
    if (closed_.load(std::memory_order_relaxed)) return;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!take(lock)) return;
    element e = machine_element(element_kind::sleep, time_us, 0, ms);
    e.thread = thread_of_caller();
    add(std::move(e));
}

// Critical sections are told apart by address and numbered in order of first use. The number
// travels in the element's port field. Once LOCKS_MAX are known, further ones share the last
// number.
void capture_writer::lock(std::uint64_t time_us, const void* which, bool taken) {
    if (closed_.load(std::memory_order_relaxed)) return;
    std::unique_lock guard(mutex_, std::defer_lock);
    if (!take(guard)) return;
    auto const it = std::find(locks_.begin(), locks_.end(), which);
    std::size_t index = static_cast<std::size_t>(it - locks_.begin());
    if (it == locks_.end()) {
        if (locks_.size() < LOCKS_MAX) locks_.push_back(which);
        index = locks_.size() - 1;
    }
    element e = machine_element(element_kind::lock, time_us, static_cast<std::uint16_t>(index),
                                taken ? 1 : 0);
    e.thread = thread_of_caller();
    add(std::move(e));
}

void capture_writer::call(std::uint64_t time_us, call_id id,
                          std::span<const std::uint8_t> payload) {
    if (closed_.load(std::memory_order_relaxed)) return;
    element e;
    e.kind = element_kind::call;
    e.time_us = time_us;
    e.id = id;
    // The payload is copied before the mutex is taken, so a long one does not hold up other
    // threads' records.
    e.payload.assign(payload.begin(), payload.end());
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!take(lock)) return;
    e.thread = thread_of_caller();
    add(std::move(e));
}

void capture_writer::ret(std::uint64_t time_us, call_id id, std::int64_t result) {
    if (closed_.load(std::memory_order_relaxed)) return;
    element e;
    e.kind = element_kind::ret;
    e.time_us = time_us;
    e.id = id;
    e.result = result;
    std::unique_lock lock(mutex_, std::defer_lock);
    if (!take(lock)) return;
    e.thread = thread_of_caller();
    add(std::move(e));
}

// Notes a call without its payload, on behalf of the thread whose id is passed in, which need not
// be the caller. It waits for the mutex without the way out that take() has during an exit.
void capture_writer::call_begun(std::uint64_t time_us, call_id id, std::uint64_t os_thread) {
    if (closed_.load(std::memory_order_relaxed)) return;
    element e;
    e.kind = element_kind::call;
    e.time_us = time_us;
    e.id = id;
    e.begun = true;
    std::lock_guard lock(mutex_);
    e.thread = thread_of(os_thread);
    add(std::move(e));
}

// Takes an element that already has its thread index, rather than one from the calling thread. An
// end element is unpacked into a capture_ending and closes the capture.
void capture_writer::write(const element& e, std::uint64_t os_thread) {
    if (e.kind == element_kind::end) {
        capture_ending how;
        how.kind = static_cast<end_kind>(e.value);
        how.code = static_cast<std::uint32_t>(e.result);
        how.address = e.address;
        how.call = e.id;
        close_as(how);
        return;
    }
    std::lock_guard lock(mutex_);
    if (e.thread >= threads_.size() && e.thread < THREADS_MAX) {
        // An index not seen before extends the table up to it; slots skipped on the way get the
        // same os_thread. After index 0 alone, an element of thread 3 fills slots 1 to 3.
        threads_.resize(e.thread + 1u, os_thread);
        announced_.resize(e.thread + 1u, false);
    }
    element copy = e;
    if (copy.thread >= threads_.size())
        copy.thread = static_cast<std::uint16_t>(threads_.empty() ? 0 : threads_.size() - 1);
    have_last_thread_ = false;  // the calling thread is not who made these
    add(std::move(copy));
}

// ---- The end -------------------------------------------------------------------------------

void capture_writer::finish_locked(const capture_ending& how) {
    // A pending block or run is not in chunk_ yet and would be lost behind the end record. At most
    // one of the two is active, since add() closes one before it begins the other.
    close_block();
    close_run();
    // On the thread that ends it, when that one made records.
    std::uint64_t const os = this_thread_os_id();
    auto const known = std::find(threads_.begin(), threads_.end(), os);
    if (how.on_calling_thread)
        emit_thread(thread_of_caller());
    else if (known != threads_.end())
        emit_thread(static_cast<std::uint16_t>(known - threads_.begin()));
    // The kind sits in the op byte's high half and decides what follows: code and address for an
    // exception, one more byte for the call when the recorder faulted, the code alone for an exit,
    // and nothing for the rest. An end has no time of its own.
    chunk_.push_back(op_byte(op::end, static_cast<std::uint8_t>(how.kind)));
    if (how.kind == end_kind::exception || how.kind == end_kind::recorder_exception) {
        put_varint(chunk_, how.code);
        put_varint(chunk_, how.address);
        if (how.kind == end_kind::recorder_exception)
            chunk_.push_back(static_cast<std::uint8_t>(how.call));
    } else if (how.kind == end_kind::exited) {
        put_varint(chunk_, how.code);
    }
    // The last chunk is queued before stop_ is set; the writer's thread looks at the queue first
    // and at stop_ after it, so it writes this chunk before it returns.
    flush_chunk();
    open_ = false;
    closed_.store(true);
    stop_ = true;
    work_.notify_all();
}

// The ordinary end. The mutex is let go before the join, because the writer's thread needs it to
// take chunks and to see stop_; holding it here would block both. Later calls return at once.
void capture_writer::close() {
    {
        std::unique_lock lock(mutex_);
        if (!open_) return;
        finish_locked({});
    }
    if (compressor_.joinable()) compressor_.join();
    std::unique_lock lock(mutex_);
    drain_here();  // nothing left, unless the writer's thread never ran
    if (!file_->close()) failed_ = true;
}

// Ends the capture of a process that is going away, with waits that are bounded while others_alive
// is true. Does nothing when the capture has ended already, so of several ending hooks the first
// one decides the record.
void capture_writer::close_as(const capture_ending& how, bool others_alive) {
    std::unique_lock lock(mutex_, std::defer_lock);
    // A thread that stopped while it held the lock (a process exit stops them
    // where they are) leaves the writer in a state not to be trusted: the
    // file keeps the chunks it has. Once the other threads are stopped,
    // nobody will leave it: it is taken only when free.
    if (!(others_alive ? lock.try_lock_for(LOCK_WAIT_AT_THE_END) : lock.try_lock())) {
        dropped_.store(true);
        return;
    }
    // Exit paths may run one after another, such as the exit handler and then DllMain; the second
    // finds open_ false and leaves the file as the first one closed it.
    if (!open_) return;
    finish_locked(how);
    if (others_alive && compressor_.joinable()) {
        bool const written = done_.wait_for(lock, WRITE_WAIT_AT_THE_END,
                                            [this] { return queue_.empty() && !writing_; });
        if (!written) {
            // The writer's thread is stuck (a disk that does not answer):
            // the file keeps what it has.
            compressor_.detach();
            return;
        }
        // The writer's thread has to take the mutex once more to see stop_ and return, so the join
        // needs it free.
        lock.unlock();
        compressor_.join();
        lock.lock();
    } else {
        // The writer's thread is gone: if it was writing a chunk, that chunk
        // may be in the file only in part. The file goes back to where it
        // was whole, and this thread writes the rest.
        if (compressor_.joinable()) compressor_.detach();
        // written_ grows after a write has returned and the mutex is held again. A chunk that is
        // complete in the file but not yet counted is therefore cut off and written again, and
        // appears once. Putting it at the front keeps the chunks in order.
        if (writing_) {
            if (!file_->truncate(written_)) failed_ = true;
            queue_.push_front(std::move(in_flight_));
            writing_ = false;
        }
        drain_here();
    }
    if (!file_->close()) failed_ = true;
}

// Sends the open chunk and waits for the queue to empty, for five seconds at most. A block or run
// still being folded stays in memory, as it is not part of the chunk yet.
void capture_writer::sync() {
    std::unique_lock lock(mutex_);
    flush_chunk();
    if (!compressor_.joinable()) {
        drain_here();
        return;
    }
    done_.wait_for(lock, WRITE_WAIT_AT_THE_END, [this] { return queue_.empty() && !writing_; });
}

// Unlike sync, this leaves the open chunk alone and waits for what is queued already.
void capture_writer::wait_written() {
    std::unique_lock lock(mutex_);
    if (!compressor_.joinable()) {
        drain_here();
        return;
    }
    done_.wait_for(lock, WRITE_WAIT_AT_THE_END, [this] { return queue_.empty() && !writing_; });
}

// True as long as no write, compression or close has failed and no record was dropped. Before the
// capture is closed, the answer covers what has happened so far.
bool capture_writer::ok() const {
    std::lock_guard lock(mutex_);
    return !failed_ && !dropped_.load();
}

std::string capture_writer::failure() const {
    std::lock_guard lock(mutex_);
    // May be empty although the capture failed: an error inside deflate gives no system reason.
    // Callers should be ready for that, as stop_import_recorder is.
    if (failed_) return file_->failure();
    if (dropped_.load()) return "records were dropped while the process exited";
    return {};
}

std::uint64_t capture_writer::elements() const {
    std::lock_guard lock(mutex_);
    return elements_;
}

// ---- Folding -------------------------------------------------------------------------------

bool capture_writer::span_due(std::uint64_t time_us) const {
    // Threads take their times before the mutex, so an element can be older than the chunk's
    // start. Without the comparison, 4990 - 5000 would wrap to a huge unsigned number and the
    // chunk would look overdue.
    return !chunk_.empty() && time_us > chunk_start_us_ &&
           time_us - chunk_start_us_ >= CHUNK_SPAN_US;
}

// Folds the stream on its way to the chunk. Successive bytes on the data port become a block, a
// repeating cycle becomes a run, and the rest is emitted singly. An element that breaks the
// pending block or run closes it first, then is handled afresh, so the order is kept. Call with
// the mutex held.
void capture_writer::add(element&& e) {
    if (!open_) return;
    // Counted before folding: a run of 1000 port reads adds 1000, though it ends up as one record.
    if (e.is_machine()) ++elements_;
    bool const data = (e.kind == element_kind::port_in || e.kind == element_kind::port_out) &&
                      e.port == base_ + wire::PORT_DATA;
    if (block_.active) {
        // A block holds one direction and one thread, so a read after writes, or another thread's
        // byte, starts a new block.
        if (data && e.kind == block_.kind && e.thread == block_.thread &&
            block_.bytes.size() < BLOCK_MAX) {
            block_.bytes.push_back(static_cast<std::uint8_t>(e.value));
            block_.last_us = std::max(block_.last_us, e.time_us);
            history_.note(e);
            return;
        }
        close_block();
    }
    if (run_.active) {
        // The cycle starts at the run's first element, so the next one is at count modulo period:
        // with a period of 3 and 7 elements so far, cycle[1] is due.
        const element& expected = run_.cycle[run_.count % static_cast<std::uint32_t>(run_.period)];
        bool fits = e.same_as(expected);
        // An idle poll's tick read may have moved on, never back.
        if (!fits && run_.idle_poll && e.kind == element_kind::tick &&
            expected.kind == element_kind::tick && e.thread == expected.thread)
            fits = static_cast<std::int32_t>(e.value - run_.tick_now) >= 0 &&
                   static_cast<std::int32_t>(e.value - expected.value) >= 0;
        // Closed at its last whole cycle within RUN_MAX, so that the run
        // after it starts where this one did and folds the same way.
        auto const period = static_cast<std::uint32_t>(run_.period);
        // With a limit of 1000 and a period of 3, for example, a run would stop at 999.
        if (fits && run_.count < RUN_MAX - RUN_MAX % period) {
            ++run_.count;
            run_.last_us = std::max(run_.last_us, e.time_us);
            if (e.kind == element_kind::tick) run_.tick_now = e.value;
            history_.note(e);
            // What came before the run goes to the file while the run goes on.
            if (span_due(e.time_us)) flush_chunk();
            return;
        }
        close_run();
    }
    if (span_due(e.time_us)) flush_chunk();

    // Data bytes are caught before the search for a period, so a run does not begin on one. They
    // can still lie inside a run's cycle, when a status read before them began it.
    if (data) {
        block_.active = true;
        block_.kind = e.kind;
        block_.port = e.port;
        block_.thread = e.thread;
        block_.bytes.assign(1, static_cast<std::uint8_t>(e.value));
        block_.last_us = std::max(last_time_us_, e.time_us);
        history_.note(e);
        block_.first = std::move(e);
        return;
    }
    // The shortest period wins. After A B C, a new A matches three back, so the cycle is A B C
    // with the new A as its first element and B due next. After A A the period is 1. This is a
    // guess until more elements fit.
    for (int period = 1; period <= history_.size(); ++period) {
        if (!e.same_as(history_.back(period))) continue;
        run_.active = true;
        run_.period = period;
        run_.count = 1;
        // Kept in case the run ends after one element: that one is then written singly, and a tick
        // needs the value that came before it.
        run_.tick_base = history_.last_tick;
        run_.last_us = std::max(last_time_us_, e.time_us);
        for (int i = 0; i < period; ++i)
            run_.cycle[static_cast<std::size_t>(i)] = history_.back(period - i);
        run_.idle_poll = is_idle_poll(run_.cycle.data(), period, base_);
        run_.tick_now = 0;
        for (int i = 0; i < period; ++i)
            if (run_.cycle[static_cast<std::size_t>(i)].kind == element_kind::tick)
                run_.tick_now = run_.cycle[static_cast<std::size_t>(i)].value;
        history_.note(e);
        run_.first = std::move(e);
        return;
    }
    emit(e, history_.last_tick);
    history_.note(e);
}

void capture_writer::close_run() {
    if (!run_.active) return;
    run_.active = false;
    // A lone match was no repetition. It is written as the plain element it is.
    if (run_.count == 1) {
        emit(run_.first, run_.tick_base);
        return;
    }
    // How far an idle poll's tick has moved on since the cycle was recorded. It stays 0 for other
    // runs, whose elements equal the cycle exactly, and then no distance is written.
    std::int32_t moved = 0;
    if (run_.idle_poll)
        for (int i = 0; i < run_.period; ++i)
            if (run_.cycle[static_cast<std::size_t>(i)].kind == element_kind::tick)
                moved = static_cast<std::int32_t>(run_.tick_now -
                                                  run_.cycle[static_cast<std::size_t>(i)].value);
    // The record carries one time, the run's latest, together with the period and the count. The
    // times of the elements inside it are not kept.
    begin_record(run_.last_us);
    chunk_.push_back(op_byte(op::repeat, moved != 0 ? REPEAT_TICKS_MOVE : 0));
    emit_dt(run_.last_us);
    put_varint(chunk_, static_cast<std::uint64_t>(run_.period));
    put_varint(chunk_, run_.count);
    if (moved != 0) {
        put_varint(chunk_, zigzag(moved));
        // The reader spreads the ticks evenly; the history from here on is
        // what it will hold.
        int const n = std::min<int>(
            history_.size(), static_cast<int>(std::min<std::uint32_t>(run_.count, PERIOD_MAX)));
        // Counts back from the run's last element: with a count of 7, j = 1 is element 6. Without
        // this rewrite, later matches would be tested against tick values that a reader of the
        // file does not have.
        for (int j = 1; j <= n; ++j) {
            element& h = history_.back(j);
            if (h.kind != element_kind::tick) continue;
            h.value = run_element(run_.cycle.data(), run_.period, run_.count,
                                  run_.count - static_cast<std::uint32_t>(j), moved)
                          .value;
        }
    }
    // A repeat has no thread record of its own. The current thread afterwards is that of its last
    // element: with a period of 3 and a count of 7, element 6 is cycle[0].
    emitted_thread_ = run_.cycle[(run_.count - 1) % static_cast<std::uint32_t>(run_.period)].thread;
    record_added(run_.count);
}

// A record of this many elements went into the chunk: a full chunk goes.
void capture_writer::record_added(std::uint64_t elements) {
    // A repeat counts with its full length, so a chunk of few bytes still closes when it would
    // unfold into too many elements.
    chunk_elements_ += elements;
    if (chunk_.size() >= CHUNK_TARGET_BYTES || chunk_elements_ >= CHUNK_ELEMENTS_TARGET)
        flush_chunk();
}

// Call before a record's first byte goes in; on a chunk already begun it does nothing. Two clocks
// are kept: the records' own time for span_due, and the steady clock for the writer's thread,
// which has to notice a chunk growing old when no records come.
void capture_writer::begin_record(std::uint64_t time_us) {
    if (!chunk_.empty()) return;
    chunk_start_us_ = time_us;
    chunk_born_ = std::chrono::steady_clock::now();
}

// Writes a thread record when the thread changes or is new. The operating system id follows the
// index the first time alone, so a later chunk may name a thread whose id stands in an earlier
// one.
void capture_writer::emit_thread(std::uint16_t thread) {
    if (thread < announced_.size() && announced_[thread] && thread == emitted_thread_) return;
    chunk_.push_back(op_byte(op::thread));
    put_varint(chunk_, thread);
    if (thread < announced_.size() && !announced_[thread]) {
        put_varint(chunk_, threads_[thread]);
        announced_[thread] = true;
    }
    emitted_thread_ = thread;
}

// The op byte with the port's code, the time, and the port itself when it
// lies outside the block.
void capture_writer::emit_head(op o, std::uint16_t port, std::uint64_t time_us) {
    bool const in_block = port >= base_ && port - base_ < wire::PORT_COUNT;
    // With a base of 0x2A0, port 0x2A1 of the block becomes code 1 and costs no further byte. A
    // port outside takes PORT_EXPLICIT here and two bytes after the time.
    chunk_.push_back(
        op_byte(o, static_cast<std::uint8_t>(in_block ? port - base_ : PORT_EXPLICIT)));
    emit_dt(time_us);
    if (!in_block) put_u16(chunk_, port);
}

void capture_writer::close_block() {
    if (!block_.active) return;
    block_.active = false;
    // One byte is written as an ordinary port record, without a length. The tick base passed along
    // is not used for a port.
    if (block_.bytes.size() == 1) {
        emit(block_.first, history_.last_tick);
        return;
    }
    begin_record(block_.last_us);
    emit_thread(block_.thread);
    emit_head(block_.kind == element_kind::port_in ? op::block_in : op::block_out, block_.port,
              block_.last_us);
    put_varint(chunk_, block_.bytes.size());
    chunk_.insert(chunk_.end(), block_.bytes.begin(), block_.bytes.end());
    record_added(block_.bytes.size());
}

// Times are stored as distances and do not go back: after 1000, an element stamped 990 is written
// as 0 and the base stays 1000. The base carries over from chunk to chunk, so chunks have to be
// read in order.
void capture_writer::emit_dt(std::uint64_t time_us) {
    std::uint64_t const t = std::max(time_us, last_time_us_);
    put_varint(chunk_, t - last_time_us_);
    last_time_us_ = t;
}

// Writes one element singly. The thread record has to come before the op byte, since the element
// itself does not name its thread. tick_base is the tick before this one and matters for ticks
// alone.
void capture_writer::emit(const element& e, std::uint32_t tick_base) {
    if (e.kind == element_kind::end) return;
    begin_record(e.time_us);
    emit_thread(e.thread);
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
            // The subtraction is modulo 2^32, so the counter's wrap costs nothing: from 0xFFFFFFFE
            // to 3 is a distance of 5. Zigzag keeps small steps short in either direction.
            put_varint(chunk_, zigzag(static_cast<std::int32_t>(e.value - tick_base)));
            break;
        case element_kind::sleep:
            chunk_.push_back(op_byte(op::sleep));
            emit_dt(e.time_us);
            put_varint(chunk_, e.value);
            break;
        case element_kind::call:
            // The flag tells a call that was noted as begun from one whose payload is truly empty;
            // both are written with a length of 0.
            chunk_.push_back(op_byte(op::call, e.begun ? CALL_BEGUN : 0));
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
        case element_kind::lock: {
            // The argument's lowest bit tells taken from left, and the lock's number is shifted
            // above it: lock 2, taken, gives 4. Three bits remain for the number, so LOCK_EXPLICIT
            // can be 7 at most, and higher numbers follow the time as a varint.
            std::uint8_t const left = e.value != 0 ? 0 : LOCK_LEFT;
            bool const explicit_index = e.port >= LOCK_EXPLICIT;
            auto const index = static_cast<std::uint8_t>(explicit_index ? LOCK_EXPLICIT : e.port);
            chunk_.push_back(op_byte(op::lock, static_cast<std::uint8_t>(left | index << 1)));
            emit_dt(e.time_us);
            if (explicit_index) put_varint(chunk_, e.port);
            break;
        }
        case element_kind::end: return;
    }
    record_added(1);
}

// ---- Chunks to the file --------------------------------------------------------------------

void capture_writer::flush_chunk() {
    if (chunk_.empty()) return;
    chunk_elements_ = 0;
    // A full queue makes the recording thread wait, which bounds memory on a slow disk. The wait
    // lets go of the mutex, or the writer's thread could not take a chunk. It is left out when no
    // thread would empty the queue: before it starts, after the stop, or while the process exits.
    if (compressor_.joinable() && !stop_ && queue_.size() >= QUEUE_MAX && !process_exiting())
        done_.wait_for(mutex_, QUEUE_WAIT, [this] { return queue_.size() < QUEUE_MAX; });
    queue_.push_back(std::move(chunk_));
    // Written chunks come back through spare_ with their storage, so steady recording does not
    // allocate a buffer per chunk.
    if (!spare_.empty()) {
        chunk_ = std::move(spare_.back());
        spare_.pop_back();
    } else {
        chunk_ = {};
        chunk_.reserve(CHUNK_TARGET_BYTES + 1024);
    }
    chunk_.clear();
    work_.notify_one();
}

// Deflates one chunk's records and writes the chunk: stored length, payload
// length, CRC-32 of the stored bytes, the stored bytes.
bool capture_writer::write_chunk(const std::vector<std::uint8_t>& raw) {
    z_stream& z = deflater_->z;
    // Each chunk starts from an empty window, so it can be inflated without the ones before it.
    if (deflateReset(&z) != Z_OK) return false;
    // The bound is what the stream can need at worst, so a single deflate call finishes. A result
    // other than Z_STREAM_END is therefore an error and not a request for more room.
    uLong const bound = deflateBound(&z, static_cast<uLong>(raw.size()));
    stored_.resize(CHUNK_PREFIX_SIZE + bound);
    z.next_in = const_cast<Bytef*>(raw.data());
    z.avail_in = static_cast<uInt>(raw.size());
    z.next_out = stored_.data() + CHUNK_PREFIX_SIZE;
    z.avail_out = static_cast<uInt>(bound);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) return false;
    auto const stored = static_cast<std::uint32_t>(z.total_out);
    set_u32(stored_.data(), stored);
    set_u32(stored_.data() + 4, static_cast<std::uint32_t>(raw.size()));
    set_u32(stored_.data() + 8, crc32({stored_.data() + CHUNK_PREFIX_SIZE, stored}));
    // Prefix and data lie in one buffer and go out together. The caller reads z.total_out for the
    // chunk's size, which holds until the next reset.
    return file_->write(stored_.data(), CHUNK_PREFIX_SIZE + stored);
}

// The writer's thread: takes chunks in order, writes them, and returns once stop_ is set and the
// queue is empty. The mutex is held except while a chunk is written and during the wait.
void capture_writer::compressor_main() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            // Held in a member and not in a local, so that close_as can take the chunk back if
            // this thread is stopped in the middle of the write.
            in_flight_ = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
            // Compressing and writing happen without the mutex, so recording goes on meanwhile.
            // writing_ marks that the stream, the output buffer and the file are in use here.
            lock.unlock();
            bool const ok = write_chunk(in_flight_);
            lock.lock();
            writing_ = false;
            if (ok) {
                written_ += CHUNK_PREFIX_SIZE + deflater_->z.total_out;
            } else {
                failed_ = true;
            }
            // Two buffers at most are kept for reuse; after a burst the others give their memory
            // back.
            if (spare_.size() < 2) {
                in_flight_.clear();
                spare_.push_back(std::move(in_flight_));
            }
            in_flight_ = {};
            done_.notify_all();
            continue;
        }
        if (stop_) return;
        // A host that stopped calling the module: what it did last goes to
        // the file all the same.
        if (!chunk_.empty() && std::chrono::steady_clock::now() - chunk_born_ >=
                                   std::chrono::milliseconds(CHUNK_WAIT_MS)) {
            // The queue is empty at this point, so flush_chunk does not wait for room, which would
            // mean this thread waiting for itself. The next round takes the chunk.
            flush_chunk();
            continue;
        }
        // The timeout matters as much as the signal: an open chunk sends none, so this thread has
        // to wake by itself to see that it has grown old.
        work_.wait_for(lock, std::chrono::milliseconds(CHUNK_WAIT_MS));
    }
}

// Writes what is queued on the calling thread, with the mutex held throughout. It is for when the
// writer's thread is finished, gone or was not started; with it still running, both would use the
// same stream and file.
void capture_writer::drain_here() {
    while (!queue_.empty()) {
        std::vector<std::uint8_t> raw = std::move(queue_.front());
        queue_.pop_front();
        if (write_chunk(raw)) {
            written_ += CHUNK_PREFIX_SIZE + deflater_->z.total_out;
        } else {
            failed_ = true;
        }
    }
    done_.notify_all();
}

std::string host_description(const char* program) {
    char name[256] = "an unnamed machine";
#ifdef _WIN32
    DWORD size = sizeof name;
    // size goes in as the buffer's length and comes back as the name's. After a failure the buffer
    // is filled again, as its content is then not to be relied on.
    if (!GetComputerNameA(name, &size)) std::snprintf(name, sizeof name, "an unnamed machine");
#else
    if (::gethostname(name, sizeof name - 1) != 0)
        std::snprintf(name, sizeof name, "an unnamed machine");
    // gethostname may leave a name that was cut short without its terminating zero.
    name[sizeof name - 1] = '\0';
#endif
    return std::string(program) + " on " + name;
}

}  // namespace korvid::capture
