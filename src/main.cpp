// Process entry: the command line, settings and services, the areas' routes, start and stop.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <iostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/db.hpp"
#include "config/readiness.hpp"
#include "core/health.hpp"
#include "core/http_metrics.hpp"
#include "core/log.hpp"
#include "core/router.hpp"
#include "core/server.hpp"
#include "core/settings.hpp"
#include "core/uploads.hpp"
#include "handlers/accounts/accounts.hpp"
#include "handlers/accounts/password_reset.hpp"
#include "handlers/administration/administration.hpp"
#include "handlers/assistant/assistant.hpp"
#include "handlers/cases/cases.hpp"
#include "handlers/conversations/conversations.hpp"
#include "handlers/hospitals/hospitals.hpp"
#include "handlers/volunteers/volunteers.hpp"
#include "outbound/curl.hpp"
#include "outbound/maxplus.hpp"
#include "routes/cors.hpp"
#include "routes/route.hpp"
#include "routes/uploads.hpp"
#include "store/accounts.hpp"
#include "store/admins.hpp"
#include "store/identity.hpp"
#include "store/login_throttle.hpp"
#include "store/store.hpp"

using namespace pawlert;

namespace {

const std::string kRule44(44, '=');

// Every area's routes, in one table; the uploaded files come last.
std::vector<Route> routeTable() {
    std::vector<Route> all;
    for (std::span<const Route> area : {accountsRoutes(), casesRoutes(), assistantRoutes(), conversationsRoutes(),
                                        hospitalsRoutes(), administrationRoutes(), volunteersRoutes(), uploadsRoutes()})
        all.insert(all.end(), area.begin(), area.end());
    return all;
}

void printBanner(const std::string& port, std::span<const Route> routes) {
    log::processBlocking(kRule44);
    log::processBlocking("Pawlert Backend Started");
    log::processBlocking("http://localhost:" + port);
    log::processBlocking(kRule44);
    log::processBlocking("API Endpoints");
    printListing(routes);
    log::processBlocking(kRule44);
}

#ifndef PAWLERT_VERSION
#define PAWLERT_VERSION "unknown"
#endif
// The project version, with the commit it was built from when the build knew it.
constexpr std::string_view kVersion = PAWLERT_VERSION;

int printUsage() {
    std::cout << "usage: pawlert-server [--help | --version]\n"
                 "       pawlert-server create-admin --username NAME --email ADDR [--full-name NAME] [--phone PHONE]\n"
                 "       pawlert-server routes\n"
                 "\n"
                 "Without a command, starts the service. Its settings come from the environment and from\n"
                 "a .env file in the working directory; README.md lists them under \"Configuration\".\n"
                 "\n"
                 "commands:\n"
                 "  create-admin  create an administrator account; the password is read from standard input\n"
                 "  routes        list the route table, one path and its methods per line\n"
                 "\n"
                 "options:\n"
                 "  -h, --help    show this help and exit\n"
                 "  --version     show the version and exit\n";
    return 0;
}

// A command line that names nothing this program does: status 2, nothing started.
int usageError(const std::string& message) {
    std::cerr << "pawlert-server: " << message << "\nTry 'pawlert-server --help'.\n";
    return 2;
}

// `pawlert-server create-admin --username NAME --email ADDR [--full-name NAME] [--phone P]`:
// creates an administrator account; the password is read from the first line of stdin.
int createAdmin(int argc, char** argv) {
    std::string username, email, fullName, phone;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--username")
            username = value;
        else if (flag == "--email")
            email = value;
        else if (flag == "--full-name")
            fullName = value;
        else if (flag == "--phone")
            phone = value;
        else {
            std::cerr << "unknown option " << flag << "\n";
            return 2;
        }
    }
    if (username.empty() || email.empty()) {
        std::cerr << "usage: pawlert-server create-admin --username NAME --email ADDR [--full-name NAME] "
                     "[--phone PHONE]  (password on standard input)\n";
        return 2;
    }
    if (fullName.empty()) fullName = username;
    if (isatty(STDIN_FILENO)) std::cerr << "Password: ";
    std::string password;
    std::getline(std::cin, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.size() < 8) {
        std::cerr << "the password must have at least 8 characters\n";
        return 1;
    }

    sql::Settings s;
    if (std::string err = databaseSettings(s); !err.empty()) {
        std::cerr << "database settings: " << err << "\n";
        return 1;
    }
    s.poolSize = 1;
    sql::Database db(std::move(s));
    std::string hash;
    if (std::string err = hashPassword(password, hash); !err.empty()) {
        std::cerr << err << "\n";
        return 1;
    }
    sql::Result res = store::insertAdmin(
        db, {.username = username, .fullName = fullName, .email = email, .phone = phone, .passwordHash = hash});
    if (!res) {
        std::cerr << "could not create the administrator: " << res.error << "\n";
        return 1;
    }
    std::cout << "administrator " << username << " created with user_id " << res.insertId << "\n";
    return 0;
}

// `pawlert-server routes`: one line per entry of the route table, its path and the
// methods it serves ("ANY" for every method), for checks of the API description.
int printRoutes() {
    printTable(routeTable(), std::cout);
    return 0;
}

// Connections are capped below the descriptor limit, which also has to cover the
// database pool, files being served and uploads being written.
std::size_t connectionLimit(long wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;  // raise the soft limit as far as allowed
        ::setrlimit(RLIMIT_NOFILE, &limit);
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    std::size_t cap = static_cast<std::size_t>(wanted);
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0) {
        std::size_t spare = static_cast<std::size_t>(limit.rlim_cur) / 4 + 64;
        std::size_t usable = limit.rlim_cur > spare ? static_cast<std::size_t>(limit.rlim_cur) - spare : 1;
        cap = std::min(cap, usable);
    }
    return cap;
}

// The assistant's messages service. Its calls may take the whole time-out, so they get at most
// half of the request threads, whatever MAXPLUS_MAX_CONCURRENT asks.
outbound::MaxPlusOptions maxplusOptions(long requestThreads) {
    std::string base = settings::get("MAXPLUS_BASE_URL", "https://api.maxplus.ai");
    while (base.ends_with('/')) base.pop_back();
    long lanes = std::min(settings::getPositive("MAXPLUS_MAX_CONCURRENT", 8), std::max(1L, requestThreads / 2));
    return {.baseUrl = std::move(base),
            .timeoutSeconds = settings::getPositive("MAXPLUS_TIMEOUT_SECONDS", 60),
            .caFile = settings::get("TLS_CA_FILE"),
            .lanes = static_cast<int>(lanes)};
}

}  // namespace

int main(int argc, char** argv) {
    // Commands and options are read before anything else, so a mistyped one never starts the
    // service.
    const std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "--help" || command == "-h") return printUsage();
    if (command == "--version") {
        std::cout << "pawlert-server " << kVersion << "\n";
        return 0;
    }
    if (argc > 1 && command != "create-admin" && command != "routes")
        return usageError(fmt::format("unknown {} '{}'", command.starts_with('-') ? "option" : "command", command));
    if (command == "routes" && argc > 2) return usageError(fmt::format("routes takes no arguments, got '{}'", argv[2]));
    if (sodium_init() < 0) log::fatal("libsodium could not be initialised");
    bool envLoaded = settings::loadDotEnv(".env");
    if (command == "create-admin") return createAdmin(argc, argv);
    if (command == "routes") return printRoutes();

    log::processBlocking(envLoaded ? "???? .env ??????" : "????? .env");
    log::processBlocking(settings::get("MAXPLUS_API_KEY").empty() ? "MAXPLUS_API_KEY = MISSING" : "MAXPLUS_API_KEY = OK");
    std::string port = settings::get("PORT", "8080");

    metrics::Registry registry;  // outlives every unit that counts in it
    std::unique_ptr<sql::Database> db = InitDB(&registry);
    // The seeded QR-code image lives on the installation's host.
    store::Store store(*db, store::Options{.qrCodeUrl = "https://" + settings::get("QR_CODE_HOST", "pawlert.app") +
                                                        "/qr/pawlert.jpg"});
    // Every table the service owns exists before the first request needs it.
    if (std::string err = store.ensureAll(); !err.empty()) log::processBlocking("⚠️ ensuring tables: " + err);
    if (std::string err = store::upgradeUserEmails(store); !err.empty()) log::processBlocking("⚠️ upgrading users: " + err);
    Identity identity(store, settings::getPositive("TOKEN_TTL_HOURS", 30 * 24) * 3600,
                      settings::getPositive("TOKEN_RECHECK_SECONDS", 60));
    identity.watchRevocations();
    setUploadsDir(settings::get("UPLOADS_DIR", "uploads"));
    const long requestThreads = settings::getPositive("REQUEST_THREADS", 32);
    outbound::CallMetrics outboundCalls(registry);
    outbound::MaxPlusClient maxplus(maxplusOptions(requestThreads), &outboundCalls);
    store::RateLimiter limiter(store, &registry);
    store::LoginThrottle loginThrottle(
        limiter, {.maxFailuresPerAccount = settings::getPositive("LOGIN_MAX_FAILURES_PER_ACCOUNT", 10),
                  .maxFailuresPerAddress = settings::getPositive("LOGIN_MAX_FAILURES_PER_ADDRESS", 100),
                  .window = std::chrono::seconds(settings::getPositive("LOGIN_FAILURE_WINDOW_SECONDS", 900))});
    const ResetLimits resetLimits{
        .limiter = limiter,
        .requestsPerAccount = settings::getPositive("RESET_MAX_REQUESTS_PER_ACCOUNT", 3),
        .requestsPerAddress = settings::getPositive("RESET_MAX_REQUESTS_PER_ADDRESS", 20),
        .requestWindow = std::chrono::seconds(settings::getPositive("RESET_REQUEST_WINDOW_SECONDS", 900)),
        .guessesPerDay = settings::getPositive("RESET_MAX_GUESSES_PER_DAY", 10)};
    Services services{.store = store,
                      .identity = identity,
                      .publicSiteUrl = settings::get("PUBLIC_SITE_URL", "https://pawlert.app"),
                      .maxplus = &maxplus,
                      .outboundCalls = &outboundCalls,
                      .loginThrottle = &loginThrottle,
                      .resetLimits = &resetLimits};

    log::processBlocking(kRule44);
    log::processBlocking("Pawlert Backend");
    log::processBlocking(kRule44);
    log::processBlocking("Database connected");
    log::processBlocking("PORT = " + port);

    metrics::HttpMetrics httpMetrics(registry);
    RouteTable routes(
        services,
        static_cast<std::uint64_t>(settings::getPositive("MAX_JSON_BODY_BYTES", long(RouteTable::kDefaultBodyLimit))),
        &httpMetrics);
    const std::vector<Route> table = routeTable();
    for (const Route& route : table)
        if (!route.afterListing) routes.add(route);
    printBanner(port, table);
    Handler app = withCors(routes);
    for (const Route& route : table)
        if (route.afterListing) routes.add(route);

    ServerOptions options;
    options.port = port;
    options.threads = static_cast<std::size_t>(requestThreads);
    auto count = [](const char* name, long def) { return static_cast<std::size_t>(settings::getPositive(name, def)); };
    options.ioThreads = count("IO_THREADS", long(std::max(1u, std::thread::hardware_concurrency())));
    options.workQueue = count("REQUEST_QUEUE", 1024);
    options.passwordThreads = count("PASSWORD_THREADS", long(std::max(1u, std::thread::hardware_concurrency())));
    options.passwordQueue = count("PASSWORD_QUEUE", 256);
    // Pre-flight requests never reach a route: the CORS layer answers them at once (they are
    // counted with their route all the same).
    options.admit = corsAdmission(routes);
    options.metrics = &httpMetrics;
    if (std::string err = TrustedProxies::parse(settings::get("TRUSTED_PROXIES"), options.trustedProxies); !err.empty())
        log::fatal("TRUSTED_PROXIES: " + err);
    options.errorHeaders = corsHeaders();
    options.maxBodyBytes = static_cast<std::size_t>(settings::getPositive("MAX_BODY_BYTES", 64L * 1024 * 1024));
    options.bodyMemoryBudget = std::uint64_t(settings::getPositive("BODY_MEMORY_BUDGET_BYTES", 64L * 1024 * 1024));
    options.bodyDiskBudget = std::uint64_t(settings::getPositive("BODY_DISK_BUDGET_BYTES", 2048L * 1024 * 1024));
    options.maxUploadsPerAddress = count("MAX_UPLOADS_PER_ADDRESS", 16);
    auto seconds = [](const char* name, long def) { return std::chrono::seconds(settings::getPositive(name, def)); };
    options.headerTimeout = seconds("HEADER_TIMEOUT_SECONDS", 15);
    options.bodyWindow = seconds("BODY_TIMEOUT_SECONDS", 20);
    options.bodyMinRate = static_cast<std::size_t>(settings::getPositive("BODY_MIN_BYTES_PER_SECOND", 1024));
    options.idleTimeout = seconds("IDLE_TIMEOUT_SECONDS", 60);
    options.writeTimeout = seconds("WRITE_TIMEOUT_SECONDS", 30);
    options.maxConnections = connectionLimit(settings::getPositive("MAX_CONNECTIONS", 10000));
    options.stopOnSignals = true;
    options.shutdownGrace = seconds("SHUTDOWN_GRACE_SECONDS", 10);
    // Gauges read from the database pool and the token cache when the metrics are collected.
    auto& poolGauges = registry.gauge("pawlert_db_connections", "Pooled database connections, by state.", {"state"});
    auto& tokenGauge =
        registry.gauge("pawlert_token_cache_entries", "Session tokens held in this process's cache.").with({});
    registry.onCollect([&] {
        sql::Database::PoolFigures pool = db->pool();
        poolGauges.with({"open"}).set(std::int64_t(pool.open));
        poolGauges.with({"in_use"}).set(std::int64_t(pool.inUse));
        tokenGauge.set(std::int64_t(identity.cachedTokens()));
    });
    // Health and metrics on their own address; readiness follows a check of the database
    // twice a second, and ends when an orderly stop begins.
    Readiness readiness;
    std::unique_ptr<DatabaseProbe> probe;
    if (std::string adminAddr = settings::get("ADMIN_ADDR"); !adminAddr.empty()) {
        sql::Settings dbSettings;
        if (std::string err = databaseSettings(dbSettings); !err.empty()) log::fatal(err);
        probe = std::make_unique<DatabaseProbe>(std::move(dbSettings), readiness);
        options.listeners.push_back({.address = adminAddr, .handler = healthHandler(readiness, registry)});
        options.onStop = [&readiness] { readiness.stopping(); };
        log::processBlocking("ADMIN_ADDR = " + adminAddr);
    }
    if (std::string err = serve(options, app); !err.empty()) log::fatal(err);
    // Orderly stop: requests have finished; leaving main closes the token store, then the
    // database pool.
    log::processBlocking("stopped");
    return 0;
}
