#include "core/log.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pawlert::log {
namespace {

constexpr std::size_t kMaxLineBytes = 8192;
// Bytes waiting for the writer before a caller has to wait for room.
constexpr std::size_t kBufferBytes = 1 << 20;
// Once woken, the writer lets the calls of the next moment join its write, unless this many
// bytes are already waiting or a caller waits for its lines: under load one wake-up and one
// write then serve many requests instead of one each.
constexpr std::chrono::milliseconds kGather{1};
constexpr std::size_t kGatherBytes = 64 * 1024;

// Writes all of text to fd, or as much as the console takes.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // nowhere left to report a failing console
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The console writer. Callers append whole calls to one buffer under a short lock; one
// thread writes the buffer out, so many lines cost one write and callers never wait for the
// console unless the buffer is full. The buffer keeps the order of the calls, across
// standard output and standard error alike.
//
// The thread starts with the first line. At exit (return from main, std::exit) it writes
// everything queued before it stops; later lines are written directly. A forked child
// forgets its parent's queue and starts its own writer when it logs.
class Writer {
public:
    static Writer& instance() {
        static Writer* writer = new Writer;  // never destroyed: lines may come during exit
        return *writer;
    }

    // Queues text for fd; with wait, returns once it is written.
    void submit(int fd, std::string_view text, bool wait) {
        std::unique_lock lock(mu_);
        if (state_ == State::Idle) start();
        if (state_ != State::Running) {
            writeAll(fd, text);  // the lock keeps the calls whole and in order
            return;
        }
        room_.wait(lock, [&] { return queued_ == 0 || queued_ + text.size() <= kBufferBytes; });
        append(fd, text);
        const std::uint64_t mine = ++submitted_;
        if (writerIdle_) {
            writerIdle_ = false;
            wake_.notify_one();
        } else if (queued_ >= kGatherBytes && queued_ - text.size() < kGatherBytes) {
            wake_.notify_one();  // enough gathered: no need to wait for the rest of the moment
        }
        if (wait) waitFor(lock, mine);
    }

    // Returns once everything queued so far is written.
    void flush() {
        std::unique_lock lock(mu_);
        waitFor(lock, submitted_);
    }

    // Writes what is queued, stops the thread and leaves later lines to the callers.
    void stop() {
        std::unique_lock lock(mu_);
        if (state_ != State::Running) return;
        stopping_ = true;
        wake_.notify_one();
        room_.wait(lock, [&] { return state_ != State::Running; });
    }

private:
    enum class State { Idle, Running, Direct };
    struct Segment {
        int fd = -1;
        std::string text;
    };
    // The calls queued since the last write, consecutive ones for one descriptor joined.
    // Segments past `used` keep their capacity for the next round.
    struct Batch {
        std::vector<Segment> segments;
        std::size_t used = 0;
    };

    Writer() = default;

    void start() {
        static std::once_flag hooks;
        std::call_once(hooks, [] {
            pthread_atfork(&Writer::beforeFork, &Writer::afterForkParent, &Writer::afterForkChild);
            std::atexit([] { instance().stop(); });
        });
        try {
            std::thread([this] { run(); }).detach();
            state_ = State::Running;
        } catch (const std::system_error&) {
            state_ = State::Direct;  // no thread to spare: every caller writes for itself
        }
    }

    // Waits until the calls up to `call` are written; the writer does not gather meanwhile.
    void waitFor(std::unique_lock<std::mutex>& lock, std::uint64_t call) {
        if (written_ >= call || state_ != State::Running) return;
        ++waiters_;
        wake_.notify_one();
        room_.wait(lock, [&] { return written_ >= call || state_ != State::Running; });
        --waiters_;
    }

    void append(int fd, std::string_view text) {
        auto& segs = pending_.segments;
        if (pending_.used > 0 && segs[pending_.used - 1].fd == fd) {
            segs[pending_.used - 1].text.append(text);
        } else {
            if (pending_.used == segs.size()) segs.emplace_back();
            Segment& seg = segs[pending_.used++];
            seg.fd = fd;
            seg.text.assign(text);
        }
        queued_ += text.size();
    }

    void run() {
        Batch batch;
        std::unique_lock lock(mu_);
        for (;;) {
            while (queued_ == 0 && !stopping_) {
                writerIdle_ = true;
                wake_.wait(lock);
            }
            writerIdle_ = false;
            if (queued_ == 0) break;  // stopping with nothing left
            if (!stopping_ && waiters_ == 0 && queued_ < kGatherBytes)
                wake_.wait_for(lock, kGather, [&] { return stopping_ || waiters_ > 0 || queued_ >= kGatherBytes; });
            std::swap(batch, pending_);
            const std::uint64_t upTo = submitted_;
            queued_ = 0;
            room_.notify_all();
            lock.unlock();
            for (std::size_t i = 0; i < batch.used; ++i) {
                writeAll(batch.segments[i].fd, batch.segments[i].text);
                batch.segments[i].text.clear();
            }
            batch.used = 0;
            lock.lock();
            written_ = upTo;
            room_.notify_all();
        }
        state_ = State::Direct;
        room_.notify_all();
    }

    static void beforeFork() { instance().mu_.lock(); }
    static void afterForkParent() { instance().mu_.unlock(); }
    static void afterForkChild() {
        // Only the forking thread lives on: the parent writes its own queue, and the
        // condition variables may still count the parent's waiters.
        Writer& w = instance();
        for (std::size_t i = 0; i < w.pending_.used; ++i) w.pending_.segments[i].text.clear();
        w.pending_.used = 0;
        w.queued_ = 0;
        w.written_ = w.submitted_;
        w.writerIdle_ = false;
        w.waiters_ = 0;
        w.stopping_ = false;
        w.state_ = State::Idle;
        new (&w.wake_) std::condition_variable;
        new (&w.room_) std::condition_variable;
        w.mu_.unlock();
    }

    std::mutex mu_;
    std::condition_variable wake_;  // the writer: lines queued, or stop
    std::condition_variable room_;  // callers: room in the buffer, or their lines written
    State state_ = State::Idle;
    Batch pending_;
    std::size_t queued_ = 0;       // bytes in pending_
    std::uint64_t submitted_ = 0;  // calls queued so far
    std::uint64_t written_ = 0;    // calls written so far
    std::size_t waiters_ = 0;      // callers waiting for their lines to be written
    bool writerIdle_ = false;      // the writer waits on wake_ with nothing queued
    bool stopping_ = false;
};

void writeLines(int fd, std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        appendSafe(text, line);
        text.push_back('\n');
    }
    Writer::instance().submit(fd, text, false);
}

std::string timestamped(std::string_view line) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    std::size_t n = std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    std::string text(prefix, n);
    appendSafe(text, line);
    text.push_back('\n');
    return text;
}

std::string timestamped(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) text += timestamped(line);
    return text;
}

}  // namespace

void appendSafe(std::string& out, std::string_view line) {
    std::size_t cut = 0;
    if (line.size() > kMaxLineBytes) {
        std::size_t keep = kMaxLineBytes;
        while (keep > 0 && (static_cast<unsigned char>(line[keep]) & 0xC0) == 0x80) --keep;  // whole characters
        cut = line.size() - keep;
        line = line.substr(0, keep);
    }
    std::size_t start = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        const bool c1 = c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0 &&
                        static_cast<unsigned char>(line[i + 1]) >= 0x80;
        if ((c >= 0x20 && c != 0x7F && !c1) || c == '\t') continue;
        if (c == '\n' && i + 1 < line.size() && (line[i + 1] == ' ' || line[i + 1] == '\t')) continue;
        out.append(line, start, i - start);
        if (c == '\n')
            out.append("\\n");
        else if (c == '\r')
            out.append("\\r");
        else if (c1)
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned char>(line[++i]));
        else
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        start = i + 1;
    }
    out.append(line, start);
    if (cut > 0) fmt::format_to(std::back_inserter(out), "…[{} bytes cut]", cut);
}

void processQueued(std::string_view line) { Writer::instance().submit(STDERR_FILENO, timestamped(line), false); }
void processQueued(std::initializer_list<std::string_view> lines) {
    Writer::instance().submit(STDERR_FILENO, timestamped(lines), false);
}
void processBlocking(std::string_view line) { Writer::instance().submit(STDERR_FILENO, timestamped(line), true); }
void processBlocking(std::initializer_list<std::string_view> lines) {
    Writer::instance().submit(STDERR_FILENO, timestamped(lines), true);
}

void fatal(std::string_view line) {
    processBlocking(line);  // written with everything queued before it
    std::_Exit(1);
}

void flush() { Writer::instance().flush(); }

void out(std::string_view line) { writeLines(STDOUT_FILENO, {line}); }
void out(std::initializer_list<std::string_view> lines) { writeLines(STDOUT_FILENO, lines); }
void err(std::string_view line) { writeLines(STDERR_FILENO, {line}); }
void err(std::initializer_list<std::string_view> lines) { writeLines(STDERR_FILENO, lines); }

}  // namespace pawlert::log
