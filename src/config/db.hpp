#pragma once
// The one database handle every handler shares.
#include "core/sql.hpp"

namespace pawlert {

// Set by InitDB before any route is registered; never replaced or closed.
extern sql::Database* DB;

// Opens DB from the settings DB_USER, DB_PASSWORD, DB_ADDR, DB_NAME (and DB_POOL_SIZE)
// and pings it. On failure it logs and ends the process with status 1.
void InitDB();

// The database settings from the environment. Returns "" or the error text.
std::string databaseSettings(sql::Settings& out);

}  // namespace pawlert
