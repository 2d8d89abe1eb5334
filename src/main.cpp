// Process entry: start-up, the route table and the CORS wrapper.
#include <sodium.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "config/db.hpp"
#include "core/log.hpp"
#include "core/router.hpp"
#include "core/server.hpp"
#include "core/settings.hpp"
#include "core/static_files.hpp"
#include "core/uploads.hpp"
#include "handlers/handlers.hpp"
#include "handlers/legacy.hpp"
#include "handlers/route.hpp"
#include "store/identity.hpp"
#include "store/store.hpp"

using namespace pawlert;

namespace {

const std::string kRule44(44, '=');

// Route 65: the path after "/uploads/" names a file under ./uploads.
void ServeUploads(Context& ctx) {
    std::string_view rest = std::string_view(ctx.req.path).substr(std::string_view("/uploads/").size());
    serveFile(ctx.res, ctx.req, std::string(kUploadsDir), rest);
}

// ---- Identity rules, one block per area; the route table below names them ----

// accounts: registration, login, password reset, profile, statistics


// cases: reports, tracking, SOS, history, sharing, notifications


// volunteers: application, vetting, case work, body retrieval, history, training


// reviews


// communication: assistant and conversations


// hospitals


// administration

// Fundraising approval: the acting administrator is the body's admin_id, accepted only with
// that administrator's own session token.
const IdentityRule kFundraisingAdmin{
    .first = Source::None, .missing = {400, "Missing admin_id"}, .invalid = {401, "Unauthorized"}, .deferred = true};

// The route table, in registration order. Administrator routes carry `.admin`; the listing
// column gives the line each route shows in the start-up listing (none: not listed).
const std::vector<Route> kRoutes = {
    {.path = "/api/register", .methods = POST, .listing = {"Auth", "POST /api/register"}, .legacy = Register},
    {.path = "/api/login", .methods = POST, .listing = {"Auth", "POST /api/login"}, .legacy = Login},
    {.path = "/api/forgot-password", .methods = POST, .listing = {"Auth", "POST /api/forgot-password"}},
    {.path = "/api/reset-password", .methods = POST, .listing = {"Auth", "POST /api/reset-password"}},
    {.path = "/api/profile", .methods = GET, .listing = {"Profile", "GET  /api/profile"}, .legacy = GetUserProfile},
    {.path = "/api/profile/update",
     .methods = POST | PUT,
     .listing = {"Profile", "POST /api/profile/update"},
     .legacy = UpdateUserProfile},
    {.path = "/api/profile/upload-image",
     .methods = POST,
     .listing = {"Profile", "POST /api/profile/upload-image"},
     .legacy = UploadProfileImage},
    {.path = "/api/sos", .methods = POST, .listing = {"SOS", "POST /api/sos"}, .legacy = SOSHandler},
    {.path = "/api/chat", .methods = POST, .listing = {"AI Chat", "POST /api/chat"}},
    {.path = "/api/chat/send", .methods = POST, .listing = {"Chat", "POST /api/chat/send"}},
    {.path = "/api/chat/messages", .methods = GET, .listing = {"Chat", "GET  /api/chat/messages"}},
    {.path = "/api/chat/read", .methods = POST, .listing = {"Chat", "POST /api/chat/read"}},
    {.path = "/api/chat/summary", .methods = GET, .listing = {"Chat", "GET  /api/chat/summary"}},
    {.path = "/api/report/reporter", .methods = GET, .listing = {"Chat", "GET  /api/report/reporter"}},
    {.path = "/api/hospitals", .methods = GET, .listing = {"Hospital", "GET /api/hospitals"}},
    {.path = "/api/hospital/review", .methods = POST},
    {.path = "/api/hospital/reviews", .methods = GET},
    {.path = "/api/hospital/rating", .methods = GET},
    {.path = "/api/user/stats", .methods = GET, .legacy = GetUserStats},
    {.path = "/api/report/emergency",
     .methods = POST,
     .listing = {"Report", "POST /api/report/emergency"},
     .legacy = SubmitEmergencyReport},
    {.path = "/api/report/deceased",
     .methods = POST,
     .listing = {"Report", "POST /api/report/deceased"},
     .legacy = SubmitDeceasedReport},
    {.path = "/api/reports", .methods = GET, .listing = {"History", "GET /api/reports"}, .legacy = GetUserReports},
    {.path = "/api/tracking", .methods = GET, .listing = {"Tracking", "GET /api/tracking"}, .legacy = GetCaseTracking},
    {.path = "/api/share", .methods = POST, .listing = {"Share", "POST /api/share"}, .legacy = ShareCase},
    {.path = "/api/admin/pending-fundraising",
     .methods = GET,
     .handler = GetPendingFundraising,
     .jsonType = kJson,
     .admin = true,
     .listing = {"Admin", "GET  /api/admin/pending-fundraising"}},
    {.path = "/api/admin/approve-fundraising",
     .methods = POST,
     .handler = ApproveFundraising,
     .jsonType = kJson,
     .identity = &kFundraisingAdmin,
     .admin = true,
     .listing = {"Admin", "POST /api/admin/approve-fundraising"}},
    {.path = "/api/admin/reject-fundraising",
     .methods = POST,
     .handler = RejectFundraising,
     .jsonType = kJson,
     .admin = true,
     .listing = {"Admin", "POST /api/admin/reject-fundraising"}},
    {.path = "/api/admin/stats",
     .methods = GET,
     .handler = GetAdminStats,
     .jsonType = kJson,
     .admin = true,
     .listing = {"Admin", "GET  /api/admin/stats"}},
    {.path = "/api/admin/check-approval",
     .methods = GET,
     .handler = CheckFundraisingApproval,
     .jsonType = kJson,
     .listing = {"Admin", "GET  /api/admin/check-approval"}},
    {.path = "/api/admin/volunteers",
     .methods = GET,
     .admin = true,
     .listing = {"Admin Volunteer", "GET  /api/admin/volunteers"},
     .legacy = GetPendingVolunteers},
    {.path = "/api/admin/volunteers/approve",
     .methods = POST,
     .admin = true,
     .listing = {"Admin Volunteer", "POST /api/admin/volunteers/approve"},
     .legacy = ApproveVolunteer},
    {.path = "/api/admin/volunteers/reject",
     .methods = POST,
     .admin = true,
     .listing = {"Admin Volunteer", "POST /api/admin/volunteers/reject"},
     .legacy = RejectVolunteer},
    {.path = "/api/admin/volunteer-training/pending",
     .methods = GET,
     .admin = true,
     .listing = {"Admin Volunteer Training", "GET  /api/admin/volunteer-training/pending"},
     .legacy = AdminGetPendingVolunteerTraining},
    {.path = "/api/admin/volunteer-training/approve",
     .methods = POST,
     .admin = true,
     .listing = {"Admin Volunteer Training", "POST /api/admin/volunteer-training/approve"},
     .legacy = AdminApproveVolunteerTraining},
    {.path = "/api/admin/volunteer-training/reject",
     .methods = POST,
     .admin = true,
     .listing = {"Admin Volunteer Training", "POST /api/admin/volunteer-training/reject"},
     .legacy = AdminRejectVolunteerTraining},
    {.path = "/api/admin/dashboard-stats", .methods = ANY_METHOD, .handler = GetDashboardStats, .admin = true},
    {.path = "/api/admin/dashboard-overview", .methods = GET, .handler = GetAdminDashboardOverview, .admin = true},
    {.path = "/api/admin/sos-cases", .methods = ANY_METHOD, .handler = GetAdminSOSCases, .admin = true},
    {.path = "/api/admin/sos-cases/detail", .methods = ANY_METHOD, .handler = GetAdminSOSCaseDetail, .admin = true},
    {.path = "/api/admin/users", .methods = GET, .admin = true},
    {.path = "/api/admin/users/history", .methods = GET, .admin = true},
    {.path = "/api/admin/reports", .methods = GET, .admin = true},
    {.path = "/api/admin/performance", .methods = GET, .admin = true},
    {.path = "/api/admin/hospitals", .methods = ANY_METHOD, .admin = true},
    {.path = "/api/system/bank-account",
     .methods = GET,
     .handler = GetSystemBankAccount,
     .jsonType = kJson,
     .listing = {"System", "GET /api/system/bank-account"}},
    {.path = "/api/notifications",
     .methods = GET,
     .listing = {"Notifications", "GET  /api/notifications"},
     .legacy = GetUserNotifications},
    {.path = "/api/notifications/read",
     .methods = POST,
     .listing = {"Notifications", "POST /api/notifications/read"},
     .legacy = MarkNotificationRead},
    {.path = "/api/review/submit",
     .methods = POST,
     .listing = {"Review", "POST /api/review/submit"},
     .legacy = SubmitReview},
    {.path = "/api/review/check",
     .methods = GET,
     .listing = {"Review", "GET  /api/review/check"},
     .legacy = CheckReviewStatus},
    {.path = "/api/review/get",
     .methods = GET,
     .listing = {"Review", "GET  /api/review/get"},
     .legacy = GetReviewByAssignment},
    {.path = "/api/volunteer/register",
     .methods = POST,
     .listing = {"Volunteer", "POST /api/volunteer/register"},
     .legacy = RegisterVolunteer},
    {.path = "/api/volunteer/status",
     .methods = GET,
     .listing = {"Volunteer", "GET  /api/volunteer/status"},
     .legacy = GetVolunteerStatus},
    {.path = "/api/volunteer/history", .methods = GET, .legacy = GetVolunteerHistory},
    {.path = "/api/volunteer/toggle-online",
     .methods = POST,
     .listing = {"Volunteer", "POST /api/volunteer/toggle-online"},
     .legacy = ToggleOnlineStatus},
    {.path = "/api/volunteer/cases",
     .methods = GET,
     .listing = {"Volunteer", "GET  /api/volunteer/cases"},
     .legacy = GetVolunteerCases},
    {.path = "/api/volunteer/deceased-cases", .methods = GET, .legacy = GetVolunteerDeceasedCases},
    {.path = "/api/volunteer/cases/accept",
     .methods = POST,
     .listing = {"Volunteer", "POST /api/volunteer/cases/accept"},
     .legacy = AcceptVolunteerCase},
    {.path = "/api/volunteer/cases/update-status",
     .methods = POST,
     .listing = {"Volunteer", "POST /api/volunteer/cases/update-status"},
     .legacy = UpdateVolunteerCaseStatus},
    {.path = "/api/volunteer/body-retrieval",
     .methods = GET,
     .listing = {"Volunteer", "GET  /api/volunteer/body-retrieval"},
     .legacy = GetVolunteerBodyRetrieval},
    {.path = "/api/volunteer/body-retrieval/accept",
     .methods = POST,
     .listing = {"Volunteer", "POST /api/volunteer/body-retrieval/accept"},
     .legacy = AcceptVolunteerBodyRetrieval},
    {.path = "/api/volunteer/body-retrieval/update-status",
     .methods = POST,
     .legacy = UpdateVolunteerBodyRetrievalStatus},
    {.path = "/api/volunteer/body-retrieval/complete",
     .methods = POST,
     .listing = {"Volunteer", "POST /api/volunteer/body-retrieval/complete"},
     .legacy = CompleteVolunteerBodyRetrieval},
    {.path = "/api/volunteer/training",
     .methods = GET,
     .listing = {"Volunteer Training", "GET  /api/volunteer/training"},
     .legacy = GetVolunteerTraining},
    {.path = "/api/volunteer/training/submit",
     .methods = POST,
     .listing = {"Volunteer Training", "POST /api/volunteer/training/submit"},
     .legacy = SubmitVolunteerTraining},
    {.path = "/uploads/",
     .methods = ANY_METHOD,
     .handler = ServeUploads,
     .listing = {"Uploads", "GET /uploads/..."},
     .prefix = true},
    // Served like every other route, but registered after the listing and not listed.
    {.path = "/api/volunteer/latest-task", .methods = GET, .afterListing = true, .legacy = GetVolunteerLatestTask},
};

void printBanner(const std::string& port) {
    log::startup(kRule44);
    log::startup("Pawlert Backend Started");
    log::startup("http://localhost:" + port);
    log::startup(kRule44);
    log::startup("API Endpoints");
    printListing(kRoutes);
    log::startup(kRule44);
}

const std::vector<Header> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Accept, X-User-ID, Authorization"},
};

Handler corsMiddleware(const RouteTable& next) {
    return [&next](Response& w, const Request& r) {
        for (const Header& h : kCorsHeaders) w.set(h.name, h.value);
        if (r.method == "OPTIONS") {
            w.status = 200;
            return;
        }
        next.serve(w, r);
    };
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
    sql::Result res = db.execute(
        "INSERT INTO users (username, full_name, email, phone, password_hash, role) VALUES (?, ?, ?, ?, ?, 'admin')",
        username, fullName, email, phone, hash);
    if (!res) {
        std::cerr << "could not create the administrator: " << res.error << "\n";
        return 1;
    }
    std::cout << "administrator " << username << " created with user_id " << res.insertId << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (sodium_init() < 0) log::fatal("libsodium could not be initialised");
    bool envLoaded = settings::loadDotEnv(".env");
    if (argc > 1 && std::string_view(argv[1]) == "create-admin") return createAdmin(argc, argv);

    log::startup(envLoaded ? "???? .env ??????" : "????? .env");
    log::startup(settings::get("MAXPLUS_API_KEY").empty() ? "MAXPLUS_API_KEY = MISSING" : "MAXPLUS_API_KEY = OK");
    std::string port = settings::get("PORT", "8080");

    std::unique_ptr<sql::Database> db = InitDB();
    // The seeded QR-code image lives on the installation's host.
    store::Store store(*db, store::Options{.qrCodeUrl = "https://" + settings::get("QR_CODE_HOST", "pawlert.app") +
                                                        "/qr/pawlert.jpg"});
    // Every table the service owns exists before the first request needs it.
    if (std::string err = store.ensureAll(); !err.empty()) log::startup("⚠️ ensuring tables: " + err);
    Identity identity(store, settings::getPositive("TOKEN_TTL_HOURS", 30 * 24) * 3600);
    Services services{
        .store = store, .identity = identity, .publicSiteUrl = settings::get("PUBLIC_SITE_URL", "https://pawlert.app")};
    // Transitional: handlers not yet on route contexts reach these through the process.
    DB = &store;
    setProcessIdentity(&identity);

    log::startup(kRule44);
    log::startup("Pawlert Backend");
    log::startup(kRule44);
    log::startup("Database connected");
    log::startup("PORT = " + port);

    RouteTable routes(services);
    for (const Route& route : kRoutes)
        if (!route.afterListing) routes.add(route);
    printBanner(port);
    Handler app = corsMiddleware(routes);
    for (const Route& route : kRoutes)
        if (route.afterListing) routes.add(route);

    ServerOptions options;
    options.port = port;
    options.threads = static_cast<std::size_t>(settings::getPositive("REQUEST_THREADS", 32));
    options.errorHeaders = kCorsHeaders;
    options.maxBodyBytes = static_cast<std::size_t>(settings::getPositive("MAX_BODY_BYTES", 64L * 1024 * 1024));
    std::string err = serve(options, app);
    log::fatal(err);
}
