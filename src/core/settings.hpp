#pragma once
// Configuration from the environment, optionally completed by a .env file. The service reads
// it once at start into a Settings (README.md lists every setting under "Configuration").
#include <string>
#include <string_view>

namespace pawlert {

namespace settings {

// Applies NAME=value lines of the file to the environment for names that are not set
// yet; when the file names a variable twice, its last line counts. Returns false when the file cannot be read (it
// usually just does not exist).
bool loadDotEnv(const std::string& path = ".env");

// The variable's value, or def when it is unset or empty.
std::string get(const char* name, std::string_view def = "");
// A positive integer setting; def when unset, empty or not a positive integer.
long getPositive(const char* name, long def);

// The directory for temporary files (TMPDIR, else /tmp), read at each use.
std::string tempDir();

// The cores this process may run on (its CPU affinity, as taskset or a cpuset limits it),
// at least 1: what "one per core" settings default to.
long cores();

}  // namespace settings

// The database connection, as given; the address is parsed when the database is opened.
struct DatabaseSettings {
    std::string user;         // DB_USER
    std::string password;     // DB_PASSWORD
    std::string name;         // DB_NAME
    std::string address;      // DB_ADDR: one address, or a cluster's nodes separated by commas
    std::string sessionInit;  // DB_SESSION_INIT, run on every new connection
    long poolSize = 0;        // DB_POOL_SIZE, by default one connection per request thread
    long readTimeoutSeconds = 60;  // DB_READ_TIMEOUT_SECONDS: the longest wait for a reply
};

// The mail server of the password-reset codes. The port is checked when a mail is sent.
struct MailSettings {
    std::string host;          // SMTP_HOST
    std::string port;          // SMTP_PORT
    std::string username;      // SMTP_USERNAME
    std::string password;      // SMTP_PASSWORD
    std::string from;          // SMTP_FROM
    long timeoutSeconds = 30;  // SMTP_TIMEOUT_SECONDS
    std::string caFile;        // TLS_CA_FILE
};

// The service's settings: every value with its default applied; a number that is not
// positive counts as unset. What can be wrong in a text (DB_ADDR, TRUSTED_PROXIES) is
// checked where it is used.
struct Settings {
    static constexpr long kDefaultJsonBodyBytes = 1024 * 1024;

    // Reads every setting from the environment now.
    static Settings fromEnvironment();

    std::string port;  // PORT
    DatabaseSettings database;

    // The AI assistant's messages service.
    std::string maxplusBaseUrl;      // MAXPLUS_BASE_URL, as given
    long maxplusTimeoutSeconds = 0;  // MAXPLUS_TIMEOUT_SECONDS
    long maxplusMaxConcurrent = 0;   // MAXPLUS_MAX_CONCURRENT
    std::string tlsCaFile;           // TLS_CA_FILE

    std::string publicSiteUrl;  // PUBLIC_SITE_URL
    std::string qrCodeHost;     // QR_CODE_HOST
    std::string uploadsDir;     // UPLOADS_DIR

    long tokenTtlHours = 0;        // TOKEN_TTL_HOURS
    long tokenRecheckSeconds = 0;  // TOKEN_RECHECK_SECONDS

    long loginMaxFailuresPerAccount = 0;  // LOGIN_MAX_FAILURES_PER_ACCOUNT
    long loginMaxFailuresPerAddress = 0;  // LOGIN_MAX_FAILURES_PER_ADDRESS
    long loginFailureWindowSeconds = 0;   // LOGIN_FAILURE_WINDOW_SECONDS
    long resetMaxRequestsPerAccount = 0;  // RESET_MAX_REQUESTS_PER_ACCOUNT
    long resetMaxRequestsPerAddress = 0;  // RESET_MAX_REQUESTS_PER_ADDRESS
    long resetRequestWindowSeconds = 0;   // RESET_REQUEST_WINDOW_SECONDS
    long resetMaxGuessesPerDay = 0;       // RESET_MAX_GUESSES_PER_DAY

    // The server.
    long requestThreads = 0;         // REQUEST_THREADS
    long requestQueue = 0;           // REQUEST_QUEUE
    long passwordThreads = 0;        // PASSWORD_THREADS
    long passwordQueue = 0;          // PASSWORD_QUEUE
    long ioThreads = 0;              // IO_THREADS
    long maxJsonBodyBytes = 0;       // MAX_JSON_BODY_BYTES, by default kDefaultJsonBodyBytes
    long maxBodyBytes = 0;           // MAX_BODY_BYTES
    long bodyMemoryBudgetBytes = 0;  // BODY_MEMORY_BUDGET_BYTES
    long bodyDiskBudgetBytes = 0;    // BODY_DISK_BUDGET_BYTES
    long maxUploadsPerAddress = 0;   // MAX_UPLOADS_PER_ADDRESS
    long headerTimeoutSeconds = 0;   // HEADER_TIMEOUT_SECONDS
    long bodyTimeoutSeconds = 0;     // BODY_TIMEOUT_SECONDS
    long bodyMinBytesPerSecond = 0;  // BODY_MIN_BYTES_PER_SECOND
    long idleTimeoutSeconds = 0;     // IDLE_TIMEOUT_SECONDS
    long writeTimeoutSeconds = 0;    // WRITE_TIMEOUT_SECONDS
    long maxConnections = 0;         // MAX_CONNECTIONS, before the descriptor limit lowers it
    long shutdownGraceSeconds = 0;   // SHUTDOWN_GRACE_SECONDS
    std::string trustedProxies;      // TRUSTED_PROXIES, as given
    std::string adminAddr;           // ADMIN_ADDR; empty: no operators' listener

    // Read from the environment at each call: the assistant and the reset mail look them up
    // when they are used.
    std::string maxplusApiKey() const;  // MAXPLUS_API_KEY
    MailSettings mail() const;
};

}  // namespace pawlert
