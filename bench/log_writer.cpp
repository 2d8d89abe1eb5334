// log_writer: the console writer under many threads, against a write per call under one lock.
//
//   log_writer [--threads N] [--duration SECONDS] [--pairs P] [--out FILE]
//
// Every thread logs what GET /api/profile logs per request (four lines in one call) as fast
// as it can, standard output going to FILE (default: a new file in /tmp, removed at the end;
// /dev/null for the calls' cost without a disk). Two writers take turns, P pairs of runs:
//   direct  each call escapes its lines and writes them with one write under one global lock
//           (the writer the service had before);
//   queued  log::out: the call is queued and the writer thread writes many calls at once.
// A run ends when the queued lines are written too, and the file is emptied between runs.
// Prints calls per second and CPU time per call of each run, the ratio queued / direct per
// pair, and a last line
//   RESULT direct_calls_per_sec=... queued_calls_per_sec=... ratio=... direct_cpu_us=... queued_cpu_us=...
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The writer before the queue: one write per call, under one lock for all threads.
std::mutex directMutex;

void directOut(std::initializer_list<std::string_view> lines) {
    std::string text;
    for (auto line : lines) {
        pawlert::log::appendSafe(text, line);
        text.push_back('\n');
    }
    std::lock_guard lock(directMutex);
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

const std::string kRule38(38, '=');

// One request's lines, as the profile handler logs them.
template <class Out>
void logRequest(Out out, long userId) {
    std::string idLine = fmt::format("user_id = {}", userId);
    out({kRule38, "👤 GET USER PROFILE", idLine, kRule38});
}

struct Run {
    double callsPerSec = 0;
    double cpuMicrosPerCall = 0;
};

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <class Out>
Run measure(Out out, int threads, double seconds) {
    std::atomic<bool> stop{false};
    std::atomic<long> calls{0};
    const double cpu0 = cpuSeconds();
    const auto t0 = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            long n = 0;
            while (!stop.load(std::memory_order_relaxed)) logRequest(out, t * 1'000'000L + n++);
            calls.fetch_add(n);
        });
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& th : pool) th.join();
    pawlert::log::flush();  // the queued lines count only once written
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = cpuSeconds() - cpu0;
    return {double(calls.load()) / elapsed, cpu * 1e6 / double(calls.load())};
}

[[noreturn]] void usage(const char* msg) {
    if (msg) std::fprintf(stderr, "log_writer: %s\n", msg);
    std::fprintf(stderr, "usage: log_writer [--threads N] [--duration SECONDS] [--pairs P] [--out FILE]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = 32, pairs = 3;
    double duration = 3;
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
        std::string v = argv[++i];
        if (flag == "--threads")
            threads = std::atoi(v.c_str());
        else if (flag == "--duration")
            duration = std::atof(v.c_str());
        else if (flag == "--pairs")
            pairs = std::atoi(v.c_str());
        else if (flag == "--out")
            out = v;
        else
            usage(("unknown option " + flag).c_str());
    }
    if (threads < 1 || threads > 1000) usage("the thread count must be 1..1000");
    if (!(duration > 0 && duration <= 120)) usage("the duration must be in (0, 120] seconds");
    if (pairs < 1 || pairs > 10) usage("pairs must be 1..10");

    bool removeOut = false;
    int fd = -1;
    if (out.empty()) {
        char path[] = "/tmp/log_writer.XXXXXX";
        fd = mkstemp(path);
        out = path;
        removeOut = true;
    } else {
        fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) usage(("cannot write " + out).c_str());
    close(fd);
    auto empty = [] {
        if (ftruncate(STDOUT_FILENO, 0) == 0) lseek(STDOUT_FILENO, 0, SEEK_SET);
    };

    std::fprintf(stderr, "%u cores, %d threads, %d pairs of %.1f s, output to %s\n",
                 std::thread::hardware_concurrency(), threads, pairs, duration, out.c_str());
    auto direct = [](std::initializer_list<std::string_view> lines) { directOut(lines); };
    auto queued = [](std::initializer_list<std::string_view> lines) { pawlert::log::out(lines); };
    measure(queued, threads, 0.5);  // warm-up: starts the writer thread, grows the buffers
    empty();
    double directSum = 0, queuedSum = 0, directCpu = 0, queuedCpu = 0;
    for (int p = 1; p <= pairs; ++p) {
        Run d = measure(direct, threads, duration);
        empty();
        Run q = measure(queued, threads, duration);
        empty();
        std::fprintf(stderr,
                     "pair %d  direct %10.0f calls/s  %6.2f us CPU/call  | queued %10.0f calls/s  %6.2f us CPU/call  "
                     "| ratio %.2f\n",
                     p, d.callsPerSec, d.cpuMicrosPerCall, q.callsPerSec, q.cpuMicrosPerCall,
                     q.callsPerSec / d.callsPerSec);
        directSum += d.callsPerSec;
        queuedSum += q.callsPerSec;
        directCpu += d.cpuMicrosPerCall;
        queuedCpu += q.cpuMicrosPerCall;
    }
    std::fprintf(stderr,
                 "RESULT direct_calls_per_sec=%.0f queued_calls_per_sec=%.0f ratio=%.2f direct_cpu_us=%.2f "
                 "queued_cpu_us=%.2f\n",
                 directSum / pairs, queuedSum / pairs, queuedSum / directSum, directCpu / pairs, queuedCpu / pairs);
    if (removeOut) std::remove(out.c_str());
    return 0;
}
