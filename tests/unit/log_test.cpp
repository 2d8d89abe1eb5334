#include "core/log.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace pawlert {
namespace {

std::string safe(std::string_view line) {
    std::string out;
    log::appendSafe(out, line);
    return out;
}

// Whatever a request puts into a line, the line stays one line and cannot drive the terminal.
TEST(LogLine, ControlCharactersAreEscaped) {
    struct Case {
        std::string in, want;
    };
    const Case cases[] = {
        {"🔍 user_id=5, type=all", "🔍 user_id=5, type=all"},  // ordinary text unchanged
        {"❌ ข้อผิดพลาด: a\tb\\c", "❌ ข้อผิดพลาด: a\tb\\c"},
        {"type=x\n2026/12/15 02:04:05 forged", "type=x\\n2026/12/15 02:04:05 forged"},
        {"a\r\nb", "a\\r\\nb"},
        {"end\n", "end\\n"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"c1 \xc2\x85 \xc2\x9b ok \xc2\xa0", "c1 \\u0085 \\u009b ok \xc2\xa0"},
        // An indented line after a break continues its entry (lists written as one line).
        {"📋 found 2 reports\n   - SOS-1 → status = pending", "📋 found 2 reports\n   - SOS-1 → status = pending"},
    };
    for (const Case& c : cases) EXPECT_EQ(safe(c.in), c.want) << c.in;
}

TEST(LogLine, LongLinesAreCutOnCharacterBoundaries) {
    EXPECT_EQ(safe(std::string(8192, 'a')), std::string(8192, 'a'));
    EXPECT_EQ(safe(std::string(2'000'000, 'a')), std::string(8192, 'a') + "…[1991808 bytes cut]");
    // "ก" is three bytes: 8190 ASCII bytes then Thai letters keep no partial letter.
    std::string thai = std::string(8190, 'x') + "กขค";
    EXPECT_EQ(safe(thai), std::string(8190, 'x') + "…[9 bytes cut]");
    std::string escaped = safe(std::string(10000, '\n'));
    EXPECT_EQ(escaped.find('\n'), std::string::npos);
    EXPECT_TRUE(escaped.ends_with("…[1808 bytes cut]")) << escaped.substr(escaped.size() - 40);
}


// ---- the writer, seen from a child process's standard output and error ----

struct ChildRun {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
};

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Exit code of pid, waiting at most 30 s (then it is killed and counted as a hang).
int waitChild(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the child process hung";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs body in a forked child with standard output and error in files; when body returns,
// the child leaves through std::exit(0), the way a return from main does.
ChildRun runChild(const std::function<void()>& body) {
    char dir[] = "/tmp/pawlert-log-test.XXXXXX";
    if (!mkdtemp(dir)) {
        ADD_FAILURE() << "mkdtemp failed";
        return {};
    }
    const std::string out = std::string(dir) + "/out", err = std::string(dir) + "/err";
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (o < 0 || e < 0 || dup2(o, STDOUT_FILENO) < 0 || dup2(e, STDERR_FILENO) < 0) std::_Exit(99);
        body();
        std::exit(0);
    }
    ChildRun run;
    run.status = waitChild(pid);
    run.out = slurp(out);
    run.err = slurp(err);
    std::remove(out.c_str());
    std::remove(err.c_str());
    rmdir(dir);
    return run;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> all;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// The lines of call n of thread t: padding of varied length, so calls cross the writer's
// batches at every offset, with a long one now and then.
std::string filler(int t, int n) { return std::string(static_cast<std::size_t>((t * 131 + n * 17) % 97 + (n % 50 == 0 ? 6000 : 0)), 'x'); }
std::string outHead(int t, int n) { return fmt::format("out t={} n={} ก", t, n); }
std::string outTail(int t, int n) { return fmt::format("out t={} n={} {}", t, n, filler(t, n)); }
std::string errLine(int t, int n) { return fmt::format("err t={} n={} {}", t, n, filler(t, n)); }

constexpr int kThreads = 8;
constexpr int kCalls = 1500;

// Every thread logs kCalls two-line calls on standard output and kCalls lines on standard
// error, as concurrent requests do.
void logFromThreads() {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < kCalls; ++n) {
                log::out({outHead(t, n), outTail(t, n)});
                log::err(errLine(t, n));
            }
        });
    for (auto& th : threads) th.join();
}

// Each thread's lines arrive whole, in its order, none missing, a call's lines together.
void expectAllThreadLines(const std::vector<std::string>& out, const std::vector<std::string>& err) {
    std::map<int, int> nextOut, nextErr;
    for (std::size_t i = 0; i < out.size(); ++i) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(out[i].c_str(), "out t=%d n=%d", &t, &n), 2) << "line " << i << ": " << out[i];
        ASSERT_EQ(n, nextOut[t]) << "thread " << t << " out of order at line " << i;
        ASSERT_EQ(out[i], outHead(t, n)) << "line " << i;
        ASSERT_LT(i + 1, out.size());
        ASSERT_EQ(out[++i], outTail(t, n)) << "line " << i << " does not follow its call's first line";
        ++nextOut[t];
    }
    for (std::size_t i = 0; i < err.size(); ++i) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(err[i].c_str(), "err t=%d n=%d", &t, &n), 2) << "line " << i << ": " << err[i];
        ASSERT_EQ(n, nextErr[t]) << "thread " << t << " out of order at line " << i;
        ASSERT_EQ(err[i], errLine(t, n)) << "line " << i;
        ++nextErr[t];
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(nextOut[t], kCalls) << "stdout lines of thread " << t;
        EXPECT_EQ(nextErr[t], kCalls) << "stderr lines of thread " << t;
    }
}

bool isStamped(const std::string& line, std::string_view message) {
    // "2026/12/15 02:04:05 message"
    return line.size() == 20 + message.size() && line[4] == '/' && line[7] == '/' && line[10] == ' ' &&
           line[13] == ':' && line[16] == ':' && line[19] == ' ' && line.substr(20) == message;
}

// However the process ends, every line logged before is written, each thread's in order.
TEST(LogWriter, ThreadsLinesAreWholeOrderedAndWrittenAtExit) {
    struct Case {
        std::string name;
        std::function<void()> end;
        int status;
        std::string lastErr;  // the process log's last message, if any
    };
    const Case cases[] = {
        {"return from main", [] {}, 0, ""},
        {"std::exit from a thread", [] { std::thread([] { std::exit(4); }).join(); }, 4, ""},
        {"log::fatal", [] { log::fatal("fatal: the end"); }, 1, "fatal: the end"},
        {"blocking process-log line, then std::_Exit",
         [] {
             log::processBlocking("http: stopped with 1 connection(s) cut, a request still running");
             std::_Exit(0);
         },
         0, "http: stopped with 1 connection(s) cut, a request still running"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChildRun run = runChild([&] {
            logFromThreads();
            c.end();
        });
        EXPECT_EQ(run.status, c.status);
        auto out = lines(run.out), err = lines(run.err);
        if (!c.lastErr.empty()) {
            ASSERT_FALSE(err.empty());
            EXPECT_TRUE(isStamped(err.back(), c.lastErr)) << err.back();
            err.pop_back();
        }
        expectAllThreadLines(out, err);
    }
}

// Lines logged while a thread unwinds from an exception are kept, and so are the lines the
// exception's catcher logs after them.
TEST(LogWriter, LinesBeforeAThrowAreKept) {
    ChildRun run = runChild([] {
        std::thread([] {
            try {
                log::out({"📋 request", "   - step 1"});
                throw std::runtime_error("handler failed");
            } catch (const std::exception& e) {
                log::processQueued(std::string("http: panic serving 127.0.0.1: ") + e.what());
            }
        }).join();
        log::out("after");
    });
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "📋 request\n   - step 1\nafter\n");
    auto err = lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_TRUE(isStamped(err[0], "http: panic serving 127.0.0.1: handler failed")) << err[0];
}

// A forked child neither repeats its parent's queued lines nor hangs at exit waiting for
// the parent's writer thread, which it does not have.
TEST(LogWriter, ForkedChildLogsOnItsOwn) {
    ChildRun run = runChild([] {
        logFromThreads();  // the writer thread runs, lines may still be queued
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            log::err("grandchild");
            std::exit(0);
        }
        int status = waitChild(pid);
        log::err(fmt::format("grandchild status {}", status));
    });
    EXPECT_EQ(run.status, 0);
    auto err = lines(run.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(err.back(), "grandchild status 0");
    err.pop_back();
    auto at = std::find(err.begin(), err.end(), "grandchild");
    ASSERT_NE(at, err.end()) << "the grandchild's line is missing";
    err.erase(at);
    expectAllThreadLines(lines(run.out), err);
}

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// A console that does not keep up makes the callers wait: memory stays bounded and, once the
// reader catches up, every line arrives.
TEST(LogWriter, SlowConsoleMakesCallersWaitWithoutLosingLines) {
    constexpr int kWriters = 4, kLines = 2000;  // 4 KiB lines: 32 MiB in all
    auto* logged = static_cast<std::atomic<int>*>(
        mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(logged, MAP_FAILED);
    new (logged) std::atomic<int>(0);
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        if (dup2(pipeFds[1], STDOUT_FILENO) < 0) std::_Exit(99);
        std::vector<std::thread> threads;
        for (int t = 0; t < kWriters; ++t)
            threads.emplace_back([t, logged] {
                for (int n = 0; n < kLines; ++n) {
                    log::out(fmt::format("t={} n={} {}", t, n, std::string(4096, 'y')));
                    logged->fetch_add(1);
                }
            });
        for (auto& th : threads) th.join();
        std::exit(0);
    }
    close(pipeFds[1]);
    const long parentKiB = residentKiB(getpid());

    // Nobody reads the pipe yet: wait until the child stops getting lines out.
    int seen = -1;
    for (int stillFor = 0; stillFor < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        int now = logged->load();
        stillFor = now == seen ? stillFor + 1 : 0;
        seen = now;
    }
    EXPECT_LT(seen, kWriters * kLines) << "every line was taken while the console was blocked";
    EXPECT_LT(residentKiB(pid), parentKiB + 16 * 1024) << "the child holds the blocked lines in memory";

    std::string text;
    char buf[1 << 16];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        ASSERT_GT(n, 0);
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    EXPECT_EQ(waitChild(pid), 0);
    munmap(logged, sizeof(std::atomic<int>));

    std::map<int, int> next;
    for (const std::string& line : lines(text)) {
        int t = -1, n = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t=%d n=%d", &t, &n), 2) << line.substr(0, 40);
        ASSERT_EQ(n, next[t]) << "thread " << t;
        ASSERT_EQ(line, fmt::format("t={} n={} {}", t, n, std::string(4096, 'y')));
        ++next[t];
    }
    for (int t = 0; t < kWriters; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
}

}  // namespace
}  // namespace pawlert
