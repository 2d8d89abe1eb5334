#include "config/db.hpp"

#include <thread>

#include "core/log.hpp"
#include "core/settings.hpp"

namespace pawlert {

std::string databaseSettings(sql::Settings& s) {
    s.user = settings::get("DB_USER", "root");
    s.password = settings::get("DB_PASSWORD");
    s.database = settings::get("DB_NAME", "pawlert");
    // One connection per request thread: a request never waits for a connection.
    long threads = settings::getPositive("REQUEST_THREADS", 32);
    s.poolSize = static_cast<std::size_t>(settings::getPositive("DB_POOL_SIZE", threads));
    // For a Galera cluster "SET SESSION wsrep_sync_wait=1": reads wait for the writes the
    // cluster has accepted, so a row written through one node is read back on any other.
    s.sessionInit = settings::get("DB_SESSION_INIT");
    return sql::parseAddress(settings::get("DB_ADDR", "127.0.0.1:3306"), s);
}

std::unique_ptr<sql::Database> InitDB(metrics::Registry* metrics) {
    sql::Settings s;
    if (std::string err = databaseSettings(s); !err.empty()) log::fatal("❌ เชื่อมต่อฐานข้อมูลไม่ได้:" + err);
    auto db = std::make_unique<sql::Database>(std::move(s), metrics);
    if (std::string err = db->ping(); !err.empty()) log::fatal("❌ ฐานข้อมูลไม่ตอบสนอง:" + err);
    log::processBlocking("✅ เชื่อมต่อฐานข้อมูลสำเร็จ!");
    return db;
}

}  // namespace pawlert
