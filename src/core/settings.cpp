#include "core/settings.hpp"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "core/text.hpp"

namespace pawlert {
namespace settings {
namespace {

std::string_view trim(std::string_view s) {
    const char* ws = " \t\r\n";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

// The value part of a NAME=value line: quotes removed ("..." with \n and \" escapes,
// '...' taken literally); an unquoted value ends at " #".
std::string parseValue(std::string_view v) {
    v = trim(v);
    if (v.size() >= 2 && v.front() == '\'') {
        auto end = v.find('\'', 1);
        if (end != std::string_view::npos) return std::string(v.substr(1, end - 1));
    }
    if (v.size() >= 2 && v.front() == '"') {
        std::string out;
        for (std::size_t i = 1; i < v.size(); ++i) {
            char c = v[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < v.size()) {
                char n = v[++i];
                out.push_back(n == 'n' ? '\n' : n == 'r' ? '\r' : n == 't' ? '\t' : n);
                continue;
            }
            out.push_back(c);
        }
        return std::string(v);  // unterminated quote: keep the text as written
    }
    if (auto hash = v.find(" #"); hash != std::string_view::npos) v = trim(v.substr(0, hash));
    return std::string(v);
}

}  // namespace

bool loadDotEnv(const std::string& path) {
    std::ifstream in(path);
    if (!in) return false;
    // A name given twice takes its last value; a variable already in the environment
    // keeps its own value.
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view l = trim(line);
        if (l.empty() || l.front() == '#') continue;
        if (l.starts_with("export ")) l = trim(l.substr(7));
        auto eq = l.find('=');
        if (eq == std::string_view::npos) continue;
        std::string name(trim(l.substr(0, eq)));
        if (name.empty()) continue;
        values[name] = parseValue(l.substr(eq + 1));
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
    return !in.bad();
}

std::string get(const char* name, std::string_view def) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::string(def);
    return v;
}

long getPositive(const char* name, long def) {
    std::string v = get(name);
    long n = 0;
    if (!parseWhole(v, n) || n <= 0) return def;
    return n;
}

std::string tempDir() { return get("TMPDIR", "/tmp"); }

long cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return long(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace settings

Settings Settings::fromEnvironment() {
    using settings::get;
    using settings::getPositive;
    const long cores = settings::cores();
    Settings s;
    s.port = get("PORT", "8080");
    s.requestThreads = getPositive("REQUEST_THREADS", 32);
    s.database = {.user = get("DB_USER", "root"),
                  .password = get("DB_PASSWORD"),
                  .name = get("DB_NAME", "pawlert"),
                  .address = get("DB_ADDR", "127.0.0.1:3306"),
                  // For a Galera cluster "SET SESSION wsrep_sync_wait=1": reads wait for the
                  // writes the cluster has accepted, so a row written through one node is read
                  // back on any other.
                  .sessionInit = get("DB_SESSION_INIT"),
                  // One connection per request thread: a request never waits for a connection.
                  .poolSize = getPositive("DB_POOL_SIZE", s.requestThreads),
                  // A connection whose reply does not come within this time is dropped, so no
                  // request waits longer on a server that will not answer; a unit of work
                  // cut off this way runs again on a fresh connection.
                  .readTimeoutSeconds = getPositive("DB_READ_TIMEOUT_SECONDS", 60)};

    s.maxplusBaseUrl = get("MAXPLUS_BASE_URL", "https://api.maxplus.ai");
    s.maxplusTimeoutSeconds = getPositive("MAXPLUS_TIMEOUT_SECONDS", 60);
    s.maxplusMaxConcurrent = getPositive("MAXPLUS_MAX_CONCURRENT", 8);
    s.tlsCaFile = get("TLS_CA_FILE");

    s.publicSiteUrl = get("PUBLIC_SITE_URL", "https://pawlert.app");
    s.qrCodeHost = get("QR_CODE_HOST", "pawlert.app");
    s.uploadsDir = get("UPLOADS_DIR", "uploads");

    s.tokenTtlHours = getPositive("TOKEN_TTL_HOURS", 30 * 24);
    s.tokenRecheckSeconds = getPositive("TOKEN_RECHECK_SECONDS", 60);

    s.loginMaxFailuresPerAccount = getPositive("LOGIN_MAX_FAILURES_PER_ACCOUNT", 10);
    s.loginMaxFailuresPerAddress = getPositive("LOGIN_MAX_FAILURES_PER_ADDRESS", 100);
    s.loginFailureWindowSeconds = getPositive("LOGIN_FAILURE_WINDOW_SECONDS", 900);
    s.resetMaxRequestsPerAccount = getPositive("RESET_MAX_REQUESTS_PER_ACCOUNT", 3);
    s.resetMaxRequestsPerAddress = getPositive("RESET_MAX_REQUESTS_PER_ADDRESS", 20);
    s.resetRequestWindowSeconds = getPositive("RESET_REQUEST_WINDOW_SECONDS", 900);
    s.resetMaxGuessesPerDay = getPositive("RESET_MAX_GUESSES_PER_DAY", 10);

    s.requestQueue = getPositive("REQUEST_QUEUE", 1024);
    // Half the cores: a hash streams through 19 MiB, so hashes on every core gain logins little
    // (the cores share the memory's bandwidth) and leave the event loops no core of their own.
    s.passwordThreads = getPositive("PASSWORD_THREADS", std::max(1L, cores / 2));
    s.passwordQueue = getPositive("PASSWORD_QUEUE", 256);
    s.ioThreads = getPositive("IO_THREADS", cores);
    s.maxJsonBodyBytes = getPositive("MAX_JSON_BODY_BYTES", kDefaultJsonBodyBytes);
    s.maxBodyBytes = getPositive("MAX_BODY_BYTES", 64L * 1024 * 1024);
    s.bodyMemoryBudgetBytes = getPositive("BODY_MEMORY_BUDGET_BYTES", 64L * 1024 * 1024);
    s.bodyDiskBudgetBytes = getPositive("BODY_DISK_BUDGET_BYTES", 2048L * 1024 * 1024);
    s.maxUploadsPerAddress = getPositive("MAX_UPLOADS_PER_ADDRESS", 16);
    s.headerTimeoutSeconds = getPositive("HEADER_TIMEOUT_SECONDS", 15);
    s.bodyTimeoutSeconds = getPositive("BODY_TIMEOUT_SECONDS", 20);
    s.bodyMinBytesPerSecond = getPositive("BODY_MIN_BYTES_PER_SECOND", 1024);
    s.idleTimeoutSeconds = getPositive("IDLE_TIMEOUT_SECONDS", 60);
    s.writeTimeoutSeconds = getPositive("WRITE_TIMEOUT_SECONDS", 30);
    s.maxConnections = getPositive("MAX_CONNECTIONS", 10000);
    s.shutdownGraceSeconds = getPositive("SHUTDOWN_GRACE_SECONDS", 10);
    s.trustedProxies = get("TRUSTED_PROXIES");
    s.adminAddr = get("ADMIN_ADDR");
    return s;
}

std::string Settings::maxplusApiKey() const { return settings::get("MAXPLUS_API_KEY"); }

MailSettings Settings::mail() const {
    using settings::get;
    return {.host = get("SMTP_HOST"),
            .port = get("SMTP_PORT"),
            .username = get("SMTP_USERNAME"),
            .password = get("SMTP_PASSWORD"),
            .from = get("SMTP_FROM"),
            .timeoutSeconds = settings::getPositive("SMTP_TIMEOUT_SECONDS", 30),
            .caFile = get("TLS_CA_FILE")};
}

}  // namespace pawlert
