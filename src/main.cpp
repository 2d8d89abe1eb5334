// Process entry: the command line, settings and services, the areas' routes, start and stop.
#include <sodium.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <iostream>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/db.hpp"
#include "config/readiness.hpp"
#include "core/health.hpp"
#include "core/event_loop.hpp"
#include "core/http_metrics.hpp"
#include "core/log.hpp"
#include "core/router.hpp"
#include "core/server.hpp"
#include "core/settings.hpp"
#include "core/uploads.hpp"
#include "core/work_pool.hpp"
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
// Scheduling priority (nice value) of the password hashing threads: a flood of logins takes
// the CPU only when the rest of the service leaves it idle.
constexpr int kPasswordNiceness = 10;
// How long a stop waits for the work handed to the pools.
constexpr std::chrono::milliseconds kPoolGrace{500};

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
int createAdmin(const Settings& settings, int argc, char** argv) {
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
    if (std::string err = databaseSettings(settings.database, s); !err.empty()) {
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
    const store::NewAdmin admin{
        .username = username, .fullName = fullName, .email = email, .phone = phone, .passwordHash = hash};
    sql::Result res = core::runBlocking(store::insertAdmin(db, admin));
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
// half of the threads for outside calls, whatever MAXPLUS_MAX_CONCURRENT asks.
outbound::MaxPlusOptions maxplusOptions(const Settings& settings) {
    std::string base = settings.maxplusBaseUrl;
    while (base.ends_with('/')) base.pop_back();
    long lanes = std::min(settings.maxplusMaxConcurrent, std::max(1L, settings.requestThreads / 2));
    return {.baseUrl = std::move(base),
            .timeoutSeconds = settings.maxplusTimeoutSeconds,
            .caFile = settings.tlsCaFile,
            .lanes = static_cast<int>(lanes)};
}

// The server's limits and time-outs from the settings; the listeners, handlers and hooks are
// the caller's.
ServerOptions serverOptions(const Settings& settings) {
    auto count = [](long n) { return static_cast<std::size_t>(n); };
    auto seconds = [](long n) { return std::chrono::seconds(n); };
    ServerOptions options;
    options.port = settings.port;
    options.ioThreads = count(settings.ioThreads);
    options.maxInFlightPerLoop = count(settings.requestQueue);
    options.maxBodyBytes = count(settings.maxBodyBytes);
    options.bodyMemoryBudget = std::uint64_t(settings.bodyMemoryBudgetBytes);
    options.bodyDiskBudget = std::uint64_t(settings.bodyDiskBudgetBytes);
    options.maxUploadsPerAddress = count(settings.maxUploadsPerAddress);
    options.headerTimeout = seconds(settings.headerTimeoutSeconds);
    options.bodyWindow = seconds(settings.bodyTimeoutSeconds);
    options.bodyMinRate = count(settings.bodyMinBytesPerSecond);
    options.idleTimeout = seconds(settings.idleTimeoutSeconds);
    options.writeTimeout = seconds(settings.writeTimeoutSeconds);
    options.maxConnections = connectionLimit(settings.maxConnections);
    options.shutdownGrace = seconds(settings.shutdownGraceSeconds);
    return options;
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
    const Settings settings = Settings::fromEnvironment();
    if (command == "create-admin") return createAdmin(settings, argc, argv);
    if (command == "routes") return printRoutes();

    log::processBlocking(envLoaded ? "???? .env ??????" : "????? .env");
    log::processBlocking(settings.maxplusApiKey().empty() ? "MAXPLUS_API_KEY = MISSING" : "MAXPLUS_API_KEY = OK");
    const std::string& port = settings.port;

    metrics::Registry registry;  // outlives every unit that counts in it
    std::unique_ptr<sql::Database> db = InitDB(settings.database, &registry);
    ServerOptions options = serverOptions(settings);
    // Each event loop has its own database connections. Set before any other thread (the
    // revocation watch below) picks a pool.
    db->useLoops(options.ioThreads);  // IO_THREADS, one per core unless set
    // The seeded QR-code image lives on the installation's host.
    store::Store store(*db, store::Options{.qrCodeUrl = "https://" + settings.qrCodeHost + "/qr/pawlert.jpg"});
    // Every table the service owns exists before the first request needs it.
    if (std::string err = store.ensureAll(); !err.empty()) log::processBlocking("⚠️ ensuring tables: " + err);
    if (std::string err = store::upgradeUserEmails(store); !err.empty())
        log::processBlocking("⚠️ upgrading users: " + err);
    Identity identity(store, settings.tokenTtlHours * 3600, settings.tokenRecheckSeconds);
    identity.watchRevocations();
    setUploadsDir(settings.uploadsDir);
    outbound::CallMetrics outboundCalls(registry);
    outbound::MaxPlusClient maxplus(maxplusOptions(settings), &outboundCalls);
    store::RateLimiter limiter(store, &registry);
    store::LoginThrottle loginThrottle(limiter, {.maxFailuresPerAccount = settings.loginMaxFailuresPerAccount,
                                                 .maxFailuresPerAddress = settings.loginMaxFailuresPerAddress,
                                                 .window = std::chrono::seconds(settings.loginFailureWindowSeconds)});
    // What would block an event loop runs on bounded pools (see Services).
    const auto cores = static_cast<std::size_t>(settings::cores());
    WorkPool hashing(static_cast<std::size_t>(settings.passwordThreads), static_cast<std::size_t>(settings.passwordQueue),
                     kPasswordNiceness);
    WorkPool files(std::max<std::size_t>(2, cores), static_cast<std::size_t>(settings.requestQueue));
    WorkPool outside(static_cast<std::size_t>(settings.requestThreads), static_cast<std::size_t>(settings.requestQueue));
    const ResetLimits resetLimits{.limiter = limiter,
                                  .requestsPerAccount = settings.resetMaxRequestsPerAccount,
                                  .requestsPerAddress = settings.resetMaxRequestsPerAddress,
                                  .requestWindow = std::chrono::seconds(settings.resetRequestWindowSeconds),
                                  .guessesPerDay = settings.resetMaxGuessesPerDay};
    Services services{.store = store,
                      .identity = identity,
                      .settings = settings,
                      .maxplus = &maxplus,
                      .outboundCalls = &outboundCalls,
                      .loginThrottle = &loginThrottle,
                      .resetLimits = &resetLimits,
                      .hashing = &hashing,
                      .files = &files,
                      .outside = &outside};

    log::processBlocking(kRule44);
    log::processBlocking("Pawlert Backend");
    log::processBlocking(kRule44);
    log::processBlocking("Database connected");
    log::processBlocking("PORT = " + port);

    metrics::HttpMetrics httpMetrics(registry);
    static_assert(Settings::kDefaultJsonBodyBytes == RouteTable::kDefaultBodyLimit);
    RouteTable routes(services, static_cast<std::uint64_t>(settings.maxJsonBodyBytes), &httpMetrics);
    const std::vector<Route> table = routeTable();
    for (const Route& route : table)
        if (!route.afterListing) routes.add(route);
    printBanner(port, table);
    Handler app = withCors(routes);
    for (const Route& route : table)
        if (route.afterListing) routes.add(route);

    // Pre-flight requests never reach a route: the CORS layer answers them at once (they are
    // counted with their route all the same).
    options.admit = corsAdmission(routes);
    options.metrics = &httpMetrics;
    if (std::string err = TrustedProxies::parse(settings.trustedProxies, options.trustedProxies); !err.empty())
        log::fatal("TRUSTED_PROXIES: " + err);
    options.errorHeaders = corsHeaders();
    options.stopOnSignals = true;
    // Gauges read from the database pool and the token cache when the metrics are collected.
    auto& poolGauges = registry.gauge("pawlert_db_connections", "Pooled database connections, by state.", {"state"});
    auto& tokenGauge =
        registry.gauge("pawlert_token_cache_entries", "Session tokens held in this process's cache.").with({});
    registry.onCollect([&] {
        sql::Database::PoolFigures pool = db->pool();
        poolGauges.with({"open"}).set(std::int64_t(pool.open));
        poolGauges.with({"in_use"}).set(std::int64_t(pool.inUse));
        tokenGauge.set(std::int64_t(identity.cachedTokens()));
        httpMetrics.workQueue.set(std::int64_t(files.queued() + outside.queued()));
        httpMetrics.passwordQueue.set(std::int64_t(hashing.queued()));
    });
    // Health and metrics on their own address; readiness follows a check of the database
    // twice a second, and ends when an orderly stop begins.
    Readiness readiness;
    std::unique_ptr<DatabaseProbe> probe;
    if (const std::string& adminAddr = settings.adminAddr; !adminAddr.empty()) {
        sql::Settings dbSettings;
        if (std::string err = databaseSettings(settings.database, dbSettings); !err.empty()) log::fatal(err);
        probe = std::make_unique<DatabaseProbe>(std::move(dbSettings), readiness);
        options.listeners.push_back({.address = adminAddr, .handler = healthHandler(readiness, registry)});
        options.onStop = [&readiness] { readiness.stopping(); };
        log::processBlocking("ADMIN_ADDR = " + adminAddr);
    }
    if (std::string err = serve(options, app); !err.empty()) log::fatal(err);
    // Orderly stop: requests have finished; the pools get a moment for work still running,
    // then leaving main closes the token store and the database pools.
    for (WorkPool* pool : {&hashing, &files, &outside}) (void)pool->stop(kPoolGrace);
    log::processBlocking("stopped");
    return 0;
}
