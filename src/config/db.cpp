/*
 * Turns the database settings into driver settings and opens the shared database, pinging it once
 * before returning the handle. A bad address or a failed ping logs fatally instead. Address
 * parsing comes last, so its error text is databaseSettings' result.
 */
#include "config/db.hpp"

#include "core/event_loop.hpp"
#include "core/log.hpp"

namespace pawlert {

std::string databaseSettings(const DatabaseSettings& settings, sql::Settings& s) {
    s.user = settings.user;
    s.password = settings.password;
    s.database = settings.name;
    s.poolSize = static_cast<std::size_t>(settings.poolSize);
    s.sessionInit = settings.sessionInit;
    s.readTimeoutSeconds = static_cast<unsigned>(settings.readTimeoutSeconds);
    return sql::parseAddress(settings.address, s);
}

std::unique_ptr<sql::Database> InitDB(const DatabaseSettings& settings, metrics::Registry* metrics) {
    sql::Settings s;
    if (std::string err = databaseSettings(settings, s); !err.empty()) log::fatal("❌ เชื่อมต่อฐานข้อมูลไม่ได้:" + err);
    // s is moved into the database here and is not read afterwards.
    auto db = std::make_unique<sql::Database>(std::move(s), metrics);
    // Start-up runs on no event loop: the ping blocks this thread.
    if (std::string err = core::runBlocking(db->ping()); !err.empty()) log::fatal("❌ ฐานข้อมูลไม่ตอบสนอง:" + err);
    log::processBlocking("✅ เชื่อมต่อฐานข้อมูลสำเร็จ!");
    return db;
}

}  // namespace pawlert
