#pragma once
// Opening the database handle that every handler shares through the services.
#include <memory>
#include <string>

#include "core/settings.hpp"
#include "db/sql.hpp"

namespace pawlert {

// Opens the database of the settings (DB_ADDR: one address or the comma-separated nodes of a
// cluster) and pings it. On failure it logs and ends the process with status 1. The database
// counts its metrics in `metrics`, when given.
std::unique_ptr<sql::Database> InitDB(const DatabaseSettings& settings, metrics::Registry* metrics);

// The driver's settings for the database settings. Returns "" or the error text (of the address).
std::string databaseSettings(const DatabaseSettings& settings, sql::Settings& out);

}  // namespace pawlert
