#pragma once
// Opening the database handle that every handler shares through the services.
#include <memory>
#include <string>

#include "db/sql.hpp"

namespace pawlert {

// Opens the database from the settings DB_USER, DB_PASSWORD, DB_ADDR (one address or the
// comma-separated nodes of a cluster), DB_NAME (and DB_POOL_SIZE, DB_SESSION_INIT) and pings it. On failure it logs and
// ends the process with status 1. The database counts its metrics in `metrics`, when given.
std::unique_ptr<sql::Database> InitDB(metrics::Registry* metrics);

// The database settings from the environment. Returns "" or the error text.
std::string databaseSettings(sql::Settings& out);

}  // namespace pawlert
