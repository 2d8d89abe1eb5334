// Process entry: start-up, the route table and the CORS wrapper.
#include <sodium.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <thread>

#include "config/db.hpp"
#include "core/identity.hpp"
#include "core/log.hpp"
#include "core/router.hpp"
#include "core/server.hpp"
#include "core/settings.hpp"
#include "core/static_files.hpp"
#include "core/uploads.hpp"
#include "handlers/handlers.hpp"

using namespace pawlert;

namespace {

const std::string kRule44(44, '=');
const std::string kDash44(44, '-');

// The endpoint listing printed at start-up: group heading, then its lines.
const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kListing = {
    {"Auth", {"POST /api/register", "POST /api/login", "POST /api/forgot-password", "POST /api/reset-password"}},
    {"Profile", {"GET  /api/profile", "POST /api/profile/update", "POST /api/profile/upload-image"}},
    {"SOS", {"POST /api/sos"}},
    {"AI Chat", {"POST /api/chat"}},
    {"Chat",
     {"POST /api/chat/send", "GET  /api/chat/messages", "POST /api/chat/read", "GET  /api/chat/summary",
      "GET  /api/report/reporter"}},
    {"Hospital", {"GET /api/hospitals"}},
    {"Report", {"POST /api/report/emergency", "POST /api/report/deceased"}},
    {"History", {"GET /api/reports"}},
    {"Tracking", {"GET /api/tracking"}},
    {"Share", {"POST /api/share"}},
    {"Admin",
     {"GET  /api/admin/pending-fundraising", "POST /api/admin/approve-fundraising",
      "POST /api/admin/reject-fundraising", "GET  /api/admin/stats", "GET  /api/admin/check-approval"}},
    {"Admin Volunteer",
     {"GET  /api/admin/volunteers", "POST /api/admin/volunteers/approve", "POST /api/admin/volunteers/reject"}},
    {"Admin Volunteer Training",
     {"GET  /api/admin/volunteer-training/pending", "POST /api/admin/volunteer-training/approve",
      "POST /api/admin/volunteer-training/reject"}},
    {"System", {"GET /api/system/bank-account"}},
    {"Notifications", {"GET  /api/notifications", "POST /api/notifications/read"}},
    {"Review", {"POST /api/review/submit", "GET  /api/review/check", "GET  /api/review/get"}},
    {"Volunteer",
     {"POST /api/volunteer/register", "GET  /api/volunteer/status", "POST /api/volunteer/toggle-online",
      "GET  /api/volunteer/cases", "POST /api/volunteer/cases/accept", "POST /api/volunteer/cases/update-status",
      "GET  /api/volunteer/body-retrieval", "POST /api/volunteer/body-retrieval/accept",
      "POST /api/volunteer/body-retrieval/complete"}},
    {"Volunteer Training", {"GET  /api/volunteer/training", "POST /api/volunteer/training/submit"}},
    {"Uploads", {"GET /uploads/..."}},
};

void registerRoutes(Router& routes) {
    routes.handle("/api/register", Register);
    routes.handle("/api/login", Login);
    routes.handle("/api/profile", GetUserProfile);
    routes.handle("/api/profile/update", UpdateUserProfile);
    routes.handle("/api/profile/upload-image", UploadProfileImage);
    routes.handle("/api/sos", SOSHandler);
    routes.handle("/api/user/stats", GetUserStats);
    routes.handle("/api/report/emergency", SubmitEmergencyReport);
    routes.handle("/api/report/deceased", SubmitDeceasedReport);
    routes.handle("/api/reports", GetUserReports);
    routes.handle("/api/tracking", GetCaseTracking);
    routes.handle("/api/share", ShareCase);
    routes.handle("/api/admin/volunteers", adminOnly(GetPendingVolunteers));
    routes.handle("/api/admin/volunteers/approve", adminOnly(ApproveVolunteer));
    routes.handle("/api/admin/volunteers/reject", adminOnly(RejectVolunteer));
    routes.handle("/api/admin/volunteer-training/pending", adminOnly(AdminGetPendingVolunteerTraining));
    routes.handle("/api/admin/volunteer-training/approve", adminOnly(AdminApproveVolunteerTraining));
    routes.handle("/api/admin/volunteer-training/reject", adminOnly(AdminRejectVolunteerTraining));
    routes.handle("/api/notifications", GetUserNotifications);
    routes.handle("/api/notifications/read", MarkNotificationRead);
    routes.handle("/api/review/submit", SubmitReview);
    routes.handle("/api/review/check", CheckReviewStatus);
    routes.handle("/api/review/get", GetReviewByAssignment);
    routes.handle("/api/volunteer/register", RegisterVolunteer);
    routes.handle("/api/volunteer/status", GetVolunteerStatus);
    routes.handle("/api/volunteer/history", GetVolunteerHistory);
    routes.handle("/api/volunteer/toggle-online", ToggleOnlineStatus);
    routes.handle("/api/volunteer/cases", GetVolunteerCases);
    routes.handle("/api/volunteer/deceased-cases", GetVolunteerDeceasedCases);
    routes.handle("/api/volunteer/cases/accept", AcceptVolunteerCase);
    routes.handle("/api/volunteer/cases/update-status", UpdateVolunteerCaseStatus);
    routes.handle("/api/volunteer/body-retrieval", GetVolunteerBodyRetrieval);
    routes.handle("/api/volunteer/body-retrieval/accept", AcceptVolunteerBodyRetrieval);
    routes.handle("/api/volunteer/body-retrieval/update-status", UpdateVolunteerBodyRetrievalStatus);
    routes.handle("/api/volunteer/body-retrieval/complete", CompleteVolunteerBodyRetrieval);
    routes.handle("/api/volunteer/training", GetVolunteerTraining);
    routes.handle("/api/volunteer/training/submit", SubmitVolunteerTraining);

    routes.handlePrefix("/uploads/", [](Response& w, const Request& r) {
        serveFile(w, r, std::string(kUploadsDir), std::string_view(r.path).substr(std::string_view("/uploads/").size()));
    });
}

void printListing(const std::string& port) {
    log::startup(kRule44);
    log::startup("Pawlert Backend Started");
    log::startup("http://localhost:" + port);
    log::startup(kRule44);
    log::startup("API Endpoints");
    for (const auto& [heading, lines] : kListing) {
        log::startup(kDash44);
        log::startup(heading);
        for (auto line : lines) log::startup(line);
    }
    log::startup(kRule44);
}

const std::vector<Header> kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS"},
    {"Access-Control-Allow-Headers", "Content-Type, Accept, X-User-ID, Authorization"},
};

Handler corsMiddleware(const Router& next) {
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
        if (flag == "--username") username = value;
        else if (flag == "--email") email = value;
        else if (flag == "--full-name") fullName = value;
        else if (flag == "--phone") phone = value;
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
    setTokenLifetime(settings::getPositive("TOKEN_TTL_HOURS", 30 * 24) * 3600);

    InitDB();

    log::startup(kRule44);
    log::startup("Pawlert Backend");
    log::startup(kRule44);
    log::startup("Database connected");
    log::startup("PORT = " + port);

    Router routes;
    registerRoutes(routes);
    printListing(port);
    Handler app = corsMiddleware(routes);
    // Registered after the listing: served like every other route, though not listed.
    routes.handle("/api/volunteer/latest-task", GetVolunteerLatestTask);

    ServerOptions options;
    options.port = port;
    options.threads = static_cast<std::size_t>(settings::getPositive("REQUEST_THREADS", 32));
    options.errorHeaders = kCorsHeaders;
    options.maxBodyBytes = static_cast<std::size_t>(settings::getPositive("MAX_BODY_BYTES", 64L * 1024 * 1024));
    std::string err = serve(options, app);
    log::fatal(err);
}
