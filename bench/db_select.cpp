// db_select: the database's own rate for the profile read.
//
// Runs the same SELECT that GET /api/profile runs, as a server-side prepared statement
// (one round trip per execution), from N threads with one connection each, for D seconds,
// and prints the completed executions per second and the latency percentiles.
//
//   db_select [--host H] [--port P] [--db NAME] [--user U] [--password PW]
//             [--threads N] [--duration SECONDS] [--warmup SECONDS]
//             [--ids LO-HI | --ids-file FILE]
//
// The user ids are taken round-robin, each thread starting at a different offset, so the
// reads spread over all the given users. --ids-file reads the first field of each line.
//
// Any other statements instead of the profile read:
//   db_select --stmt 'COLS:SQL' [--stmt 'COLS:SQL' ...] [--params-file FILE] ...
// One request then executes every --stmt in order, each as a server-side prepared
// statement, and reads all its rows. The parameter rows come from FILE, one line each,
// fields separated by white space, taken round-robin like the ids. COLS lists, comma
// separated and 1-based, which fields of the line feed the statement's placeholders, in
// order ("-" for none). A field that is an integer is sent as one, any other as a string;
// the field @seq becomes a text unique to each request (for unique columns of inserts),
// and @int an integer unique to each request (the same one in all its statements).
// A statement with a result set that returns no row counts as "no row", which fails the
// run unless --expect-rows no says that finding nothing is the case being measured.
// The last line of output is machine-readable:
//   RESULT requests_per_sec=... p50_ms=... p99_ms=... max_ms=... requests=... errors=...
#include <mysql.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSelectProfile =
    "SELECT username, full_name, email, phone, profile_image, is_verified, role, created_at"
    " FROM users WHERE user_id = ?";

struct Options {
    std::string host = "127.0.0.1";
    unsigned port = 3306;
    std::string db = "pawlert";
    std::string user = "root";
    std::string password;
    int threads = 64;
    double duration = 10;
    double warmup = 0;
    std::vector<std::int64_t> ids;
    // --stmt mode
    struct Stmt {
        std::vector<std::size_t> cols;  // 0-based fields of a parameter row
        std::string sql;
    };
    std::vector<Stmt> stmts;
    std::vector<std::vector<std::string>> paramRows;
    bool expectRows = true;  // --expect-rows no: "no row" is not a failure
};

[[noreturn]] void usage(const char* msg) {
    if (msg) std::fprintf(stderr, "db_select: %s\n", msg);
    std::fprintf(stderr,
                 "usage: db_select [--host H] [--port P] [--db NAME] [--user U] [--password PW]\n"
                 "                 [--threads N] [--duration SECONDS] [--warmup SECONDS]\n"
                 "                 [--ids LO-HI | --ids-file FILE]\n"
                 "                 [--stmt 'COLS:SQL' ... [--params-file FILE]] [--expect-rows yes|no]\n");
    std::exit(2);
}

long parseLong(const std::string& s, const char* what) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno != 0) usage((std::string("bad ") + what).c_str());
    return v;
}

double parseSeconds(const std::string& s, const char* what) {
    char* end = nullptr;
    double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0' || !(v >= 0) || v > 3600) usage((std::string("bad ") + what).c_str());
    return v;
}

Options parseArgs(int argc, char** argv) {
    Options o;
    std::string idRange = "1-100", idFile, paramsFile;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "-h" || flag == "--help") usage(nullptr);
        if (i + 1 >= argc) usage(("missing value for " + flag).c_str());
        std::string v = argv[++i];
        if (flag == "--host")
            o.host = v;
        else if (flag == "--port")
            o.port = static_cast<unsigned>(parseLong(v, "port"));
        else if (flag == "--db")
            o.db = v;
        else if (flag == "--user")
            o.user = v;
        else if (flag == "--password")
            o.password = v;
        else if (flag == "--threads")
            o.threads = static_cast<int>(parseLong(v, "thread count"));
        else if (flag == "--duration")
            o.duration = parseSeconds(v, "duration");
        else if (flag == "--warmup")
            o.warmup = parseSeconds(v, "warm-up");
        else if (flag == "--ids")
            idRange = v;
        else if (flag == "--ids-file")
            idFile = v;
        else if (flag == "--params-file")
            paramsFile = v;
        else if (flag == "--expect-rows" && (v == "yes" || v == "no"))
            o.expectRows = v == "yes";
        else if (flag == "--stmt") {
            auto colon = v.find(':');
            if (colon == std::string::npos) usage("--stmt wants COLS:SQL");
            Options::Stmt st;
            st.sql = v.substr(colon + 1);
            std::string cols = v.substr(0, colon);
            if (cols != "-") {
                std::istringstream list(cols);
                std::string c;
                while (std::getline(list, c, ',')) {
                    long n = parseLong(c, "--stmt column");
                    if (n < 1 || n > 64) usage("--stmt columns are 1..64");
                    st.cols.push_back(static_cast<std::size_t>(n - 1));
                }
            }
            if (st.sql.empty()) usage("--stmt without SQL");
            o.stmts.push_back(std::move(st));
        } else
            usage(("unknown option " + flag).c_str());
    }
    if (o.threads < 1 || o.threads > 1000) usage("the thread count must be 1..1000");
    if (o.port < 1 || o.port > 65535) usage("bad port");
    if (o.duration <= 0) usage("the duration must be positive");

    if (!o.stmts.empty()) {
        std::size_t need = 0;
        for (const auto& st : o.stmts)
            for (std::size_t c : st.cols) need = std::max(need, c + 1);
        if (!paramsFile.empty()) {
            std::ifstream in(paramsFile);
            if (!in) usage(("cannot read " + paramsFile).c_str());
            std::string line;
            while (std::getline(in, line)) {
                std::istringstream fields(line);
                std::vector<std::string> row;
                std::string f;
                while (fields >> f) row.push_back(f);
                if (row.empty() || row[0][0] == '#') continue;
                if (row.size() < need) usage(("a line of " + paramsFile + " has too few fields").c_str());
                o.paramRows.push_back(std::move(row));
            }
        }
        if (need > 0 && o.paramRows.empty()) usage("the statements want parameters: --params-file");
        if (o.paramRows.empty()) o.paramRows.emplace_back();
        return o;
    }

    if (!idFile.empty()) {
        std::ifstream in(idFile);
        if (!in) usage(("cannot read " + idFile).c_str());
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string first;
            if (!(fields >> first) || first[0] == '#') continue;
            o.ids.push_back(parseLong(first, "user id in the ids file"));
        }
    } else {
        auto dash = idRange.find('-');
        if (dash == std::string::npos) usage("--ids wants LO-HI");
        long lo = parseLong(idRange.substr(0, dash), "id range");
        long hi = parseLong(idRange.substr(dash + 1), "id range");
        if (lo < 1 || hi < lo || hi - lo > 10'000'000) usage("bad id range");
        for (long id = lo; id <= hi; ++id) o.ids.push_back(id);
    }
    if (o.ids.empty()) usage("no user ids");
    return o;
}

// One connection with the statement prepared and its parameter and result bound.
class Client {
public:
    explicit Client(const Options& o) : conn_(mysql_init(nullptr)) {
        if (!conn_) fail("mysql_init failed");
        unsigned timeout = 10;
        mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_optionsv(conn_, MYSQL_OPT_READ_TIMEOUT, &timeout);
        mysql_optionsv(conn_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
        mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(conn_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.db.c_str(), o.port,
                                nullptr, 0))
            fail(std::string("connect: ") + mysql_error(conn_));
        stmt_ = mysql_stmt_init(conn_);
        if (!stmt_) fail(std::string("mysql_stmt_init: ") + mysql_error(conn_));
        if (mysql_stmt_prepare(stmt_, kSelectProfile, std::strlen(kSelectProfile)) != 0)
            fail(std::string("prepare: ") + mysql_stmt_error(stmt_));
        if (mysql_stmt_param_count(stmt_) != 1 || mysql_stmt_field_count(stmt_) != kColumns)
            fail("the statement has an unexpected shape");

        std::memset(&param_, 0, sizeof param_);
        param_.buffer_type = MYSQL_TYPE_LONGLONG;
        param_.buffer = &id_;
        if (mysql_stmt_bind_param(stmt_, &param_) != 0) fail(std::string("bind param: ") + mysql_stmt_error(stmt_));

        // Text columns into fixed buffers (a longer value is truncated, which is fine here:
        // the bytes still cross the wire); is_verified as an integer; created_at as a time.
        std::memset(result_, 0, sizeof result_);
        for (unsigned i = 0; i < kColumns; ++i) {
            MYSQL_BIND& b = result_[i];
            b.length = &lengths_[i];
            b.is_null = &nulls_[i];
            b.error = &errors_[i];
            if (i == 5) {
                b.buffer_type = MYSQL_TYPE_LONGLONG;
                b.buffer = &verified_;
            } else if (i == 7) {
                b.buffer_type = MYSQL_TYPE_DATETIME;
                b.buffer = &created_;
            } else {
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = text_[i];
                b.buffer_length = sizeof text_[i];
            }
        }
        if (mysql_stmt_bind_result(stmt_, result_) != 0) fail(std::string("bind result: ") + mysql_stmt_error(stmt_));
    }
    ~Client() {
        if (stmt_) mysql_stmt_close(stmt_);
        if (conn_) mysql_close(conn_);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One execution: sends the id, reads the row. Returns the number of rows, or -1.
    int run(std::int64_t id) {
        id_ = id;
        if (mysql_stmt_execute(stmt_) != 0) return -1;
        int rows = 0;
        for (;;) {
            int rc = mysql_stmt_fetch(stmt_);
            if (rc == MYSQL_NO_DATA) break;
            if (rc == 1) return -1;
            ++rows;  // 0 or MYSQL_DATA_TRUNCATED
        }
        return rows;
    }
    std::string error() const { return mysql_stmt_error(stmt_); }

private:
    static constexpr unsigned kColumns = 8;
    [[noreturn]] static void fail(const std::string& msg) {
        // Called from worker threads too: leave at once, without running destructors
        // under the other threads' feet.
        std::fprintf(stderr, "db_select: %s\n", msg.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

    MYSQL* conn_ = nullptr;
    MYSQL_STMT* stmt_ = nullptr;
    MYSQL_BIND param_;
    MYSQL_BIND result_[kColumns];
    long long id_ = 0;
    long long verified_ = 0;
    MYSQL_TIME created_{};
    char text_[kColumns][512];
    unsigned long lengths_[kColumns]{};
    my_bool nulls_[kColumns]{};
    my_bool errors_[kColumns]{};
};

// One connection with the --stmt statements prepared. Parameters are bound per
// execution from a row of texts; every result column is read as text.
class StmtClient {
public:
    StmtClient(const Options& o, int thread) : conn_(mysql_init(nullptr)), thread_(thread) {
        if (!conn_) fail("mysql_init failed");
        unsigned timeout = 10;
        mysql_optionsv(conn_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_optionsv(conn_, MYSQL_OPT_READ_TIMEOUT, &timeout);
        mysql_optionsv(conn_, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
        mysql_optionsv(conn_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(conn_, o.host.c_str(), o.user.c_str(), o.password.c_str(), o.db.c_str(), o.port,
                                nullptr, 0))
            fail(std::string("connect: ") + mysql_error(conn_));
        for (const auto& def : o.stmts) {
            auto p = std::make_unique<Prepared>();
            p->cols = def.cols;
            p->stmt = mysql_stmt_init(conn_);
            if (!p->stmt) fail(std::string("mysql_stmt_init: ") + mysql_error(conn_));
            if (mysql_stmt_prepare(p->stmt, def.sql.c_str(), def.sql.size()) != 0)
                fail("prepare \"" + def.sql + "\": " + mysql_stmt_error(p->stmt));
            if (mysql_stmt_param_count(p->stmt) != p->cols.size())
                fail("\"" + def.sql + "\" has " + std::to_string(mysql_stmt_param_count(p->stmt)) +
                     " placeholders but " + std::to_string(p->cols.size()) + " columns were given");
            p->params.resize(p->cols.size());
            p->ints.resize(p->cols.size());
            p->texts.resize(p->cols.size());
            p->textLengths.resize(p->cols.size());
            unsigned fields = mysql_stmt_field_count(p->stmt);
            if (fields > 0) {
                p->results.resize(fields);
                p->buffers.assign(static_cast<std::size_t>(fields) * kColumnBytes, 0);
                p->lengths.resize(fields);
                p->nulls.resize(fields);
                p->errors.resize(fields);
                for (unsigned i = 0; i < fields; ++i) {
                    MYSQL_BIND& b = p->results[i];
                    std::memset(&b, 0, sizeof b);
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = &p->buffers[static_cast<std::size_t>(i) * kColumnBytes];
                    b.buffer_length = kColumnBytes;
                    b.length = &p->lengths[i];
                    b.is_null = &p->nulls[i];
                    b.error = &p->errors[i];
                }
                if (mysql_stmt_bind_result(p->stmt, p->results.data()) != 0)
                    fail(std::string("bind result: ") + mysql_stmt_error(p->stmt));
            }
            stmts_.push_back(std::move(p));
        }
    }
    ~StmtClient() {
        for (auto& p : stmts_) mysql_stmt_close(p->stmt);
        if (conn_) mysql_close(conn_);
    }
    StmtClient(const StmtClient&) = delete;
    StmtClient& operator=(const StmtClient&) = delete;

    // One request: every statement once. Returns -1 on an error, 0 when a statement with
    // a result set found no row, else 1.
    int run(const std::vector<std::string>& row) {
        bool allFound = true;
        ++executions_;
        long long uniqueInt = nextUniqueInt();
        for (auto& pp : stmts_) {
            Prepared& p = *pp;
            lastError_ = &p;
            for (std::size_t i = 0; i < p.cols.size(); ++i) {
                const std::string& f = row[p.cols[i]];
                MYSQL_BIND& b = p.params[i];
                std::memset(&b, 0, sizeof b);
                if (f == "@int") {
                    p.ints[i] = uniqueInt;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &p.ints[i];
                    continue;
                }
                if (f == "@seq") {
                    std::string& seq = p.texts[i];
                    seq.assign(1, 'b');
                    seq += std::to_string(getpid());
                    seq += '-';
                    seq += std::to_string(thread_);
                    seq += '-';
                    seq += std::to_string(executions_);
                } else {
                    char* end = nullptr;
                    errno = 0;
                    long long v = std::strtoll(f.c_str(), &end, 10);
                    if (!f.empty() && *end == '\0' && errno == 0) {
                        p.ints[i] = v;
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &p.ints[i];
                        continue;
                    }
                    p.texts[i] = f;
                }
                p.textLengths[i] = p.texts[i].size();
                b.buffer_type = MYSQL_TYPE_STRING;
                b.buffer = p.texts[i].data();
                b.buffer_length = p.texts[i].size();
                b.length = &p.textLengths[i];
            }
            if (!p.cols.empty() && mysql_stmt_bind_param(p.stmt, p.params.data()) != 0) return -1;
            if (mysql_stmt_execute(p.stmt) != 0) return -1;
            if (p.results.empty()) continue;
            int rows = 0;
            for (;;) {
                int rc = mysql_stmt_fetch(p.stmt);
                if (rc == MYSQL_NO_DATA) break;
                if (rc == 1) return -1;
                ++rows;
            }
            if (rows == 0) allFound = false;
        }
        return allFound ? 1 : 0;
    }
    std::string error() const { return lastError_ ? mysql_stmt_error(lastError_->stmt) : mysql_error(conn_); }

private:
    static constexpr std::size_t kColumnBytes = 1024;
    struct Prepared {
        MYSQL_STMT* stmt = nullptr;
        std::vector<std::size_t> cols;
        std::vector<MYSQL_BIND> params;
        std::vector<long long> ints;
        std::vector<std::string> texts;
        std::vector<unsigned long> textLengths;
        std::vector<MYSQL_BIND> results;
        std::vector<char> buffers;
        std::vector<unsigned long> lengths;
        std::vector<my_bool> nulls, errors;
    };
    [[noreturn]] static void fail(const std::string& msg) {
        std::fprintf(stderr, "db_select: %s\n", msg.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }
    // Unique across the processes of one benchmark run too: each process starts its own
    // block of a million values from its pid, above the ids that seeded tables use.
    static long long nextUniqueInt() {
        static std::atomic<long long> next{100'000'000LL + (static_cast<long long>(getpid()) % 1000) * 1'000'000LL};
        return next.fetch_add(1, std::memory_order_relaxed);
    }

    MYSQL* conn_ = nullptr;
    int thread_ = 0;
    std::uint64_t executions_ = 0;
    std::vector<std::unique_ptr<Prepared>> stmts_;
    const Prepared* lastError_ = nullptr;
};

struct ThreadResult {
    std::vector<std::uint32_t> latencyUs;  // measured executions only
    std::uint64_t errors = 0;
    std::uint64_t missing = 0;  // executions that found no row
    std::string firstError;
};

double percentileMs(std::vector<std::uint32_t>& v, double p) {
    if (v.empty()) return 0;
    auto k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
    return v[k] / 1000.0;
}

// The --stmt worker: the same loop as the profile read's, over parameter rows.
void runStatements(const Options& o, int t, ThreadResult& res, std::barrier<>& ready, std::atomic<int>& phase) {
    StmtClient client(o, t);
    res.latencyUs.reserve(1 << 16);
    const auto& rows = o.paramRows;
    std::size_t next = (static_cast<std::size_t>(t) * rows.size()) / static_cast<std::size_t>(o.threads);
    ready.arrive_and_wait();
    for (;;) {
        int ph = phase.load(std::memory_order_relaxed);
        if (ph == 2) break;
        const auto& row = rows[next];
        if (++next == rows.size()) next = 0;
        auto start = Clock::now();
        int found = client.run(row);
        auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
        if (ph != 1 || phase.load(std::memory_order_relaxed) != 1) continue;
        if (found < 0) {
            if (res.errors++ == 0) res.firstError = client.error();
            continue;
        }
        if (found == 0) ++res.missing;
        res.latencyUs.push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options o = parseArgs(argc, argv);
    if (mysql_library_init(0, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "db_select: mysql_library_init failed\n");
        return 1;
    }

    // Every thread connects and prepares first; the clock starts when all are ready.
    std::vector<ThreadResult> results(static_cast<std::size_t>(o.threads));
    std::barrier ready(o.threads + 1);
    std::atomic<int> phase{0};  // 0 warm-up, 1 measuring, 2 stop
    std::vector<std::thread> threads;
    threads.reserve(results.size());
    for (int t = 0; t < o.threads; ++t) {
        threads.emplace_back([&, t] {
            mysql_thread_init();
            if (!o.stmts.empty()) {
                runStatements(o, t, results[static_cast<std::size_t>(t)], ready, phase);
            } else {
                Client client(o);
                ThreadResult& res = results[static_cast<std::size_t>(t)];
                res.latencyUs.reserve(1 << 16);
                std::size_t next = (static_cast<std::size_t>(t) * o.ids.size()) / static_cast<std::size_t>(o.threads);
                ready.arrive_and_wait();
                for (;;) {
                    int ph = phase.load(std::memory_order_relaxed);
                    if (ph == 2) break;
                    std::int64_t id = o.ids[next];
                    if (++next == o.ids.size()) next = 0;
                    auto start = Clock::now();
                    int rows = client.run(id);
                    auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
                    if (ph != 1 || phase.load(std::memory_order_relaxed) != 1) continue;
                    if (rows < 0) {
                        if (res.errors++ == 0) res.firstError = client.error();
                        continue;
                    }
                    if (rows == 0) ++res.missing;
                    res.latencyUs.push_back(static_cast<std::uint32_t>(std::min<long long>(us, UINT32_MAX)));
                }
            }
            mysql_thread_end();
        });
    }

    ready.arrive_and_wait();
    if (o.warmup > 0) std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
    auto start = Clock::now();
    phase.store(1);
    std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
    phase.store(2);
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& th : threads) th.join();
    mysql_library_end();

    std::vector<std::uint32_t> all;
    std::uint64_t errors = 0, missing = 0;
    std::string firstError;
    for (auto& r : results) {
        all.insert(all.end(), r.latencyUs.begin(), r.latencyUs.end());
        errors += r.errors;
        missing += r.missing;
        if (firstError.empty()) firstError = r.firstError;
    }
    std::uint64_t done = all.size();
    double rps = static_cast<double>(done) / elapsed;
    double p50 = percentileMs(all, 0.50);
    double p99 = percentileMs(all, 0.99);
    double maxMs = all.empty() ? 0 : *std::max_element(all.begin(), all.end()) / 1000.0;

    if (o.stmts.empty())
        std::printf("db_select: %d connections, %.1f s, %zu user ids, %s:%u/%s\n", o.threads, elapsed, o.ids.size(),
                    o.host.c_str(), o.port, o.db.c_str());
    else
        std::printf("db_select: %d connections, %.1f s, %zu statements per request, %zu parameter rows, %s:%u/%s\n",
                    o.threads, elapsed, o.stmts.size(), o.paramRows.size(), o.host.c_str(), o.port, o.db.c_str());
    std::printf("  requests     %" PRIu64 "\n", done);
    std::printf("  requests/s   %.1f\n", rps);
    std::printf("  latency p50  %.3f ms\n", p50);
    std::printf("  latency p99  %.3f ms\n", p99);
    std::printf("  latency max  %.3f ms\n", maxMs);
    if (errors) std::printf("  errors       %" PRIu64 " (first: %s)\n", errors, firstError.c_str());
    if (missing)
        std::printf("  no row       %" PRIu64 " (%s)\n", missing,
                    o.stmts.empty() ? "ids without a user" : "requests where a statement found no row");
    std::printf("RESULT requests_per_sec=%.1f p50_ms=%.3f p99_ms=%.3f max_ms=%.3f requests=%" PRIu64 " errors=%" PRIu64
                " missing=%" PRIu64 "\n",
                rps, p50, p99, maxMs, done, errors, missing);
    return errors == 0 && (missing == 0 || !o.expectRows) && done > 0 ? 0 : 1;
}
