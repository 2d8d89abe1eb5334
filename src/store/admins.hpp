#pragma once
// Administrator accounts, made from the command line (`pawlert-server create-admin`).
#include <string>

#include "core/task.hpp"
#include "db/sql.hpp"

namespace pawlert::store {

struct NewAdmin {
    std::string username;
    std::string fullName;
    std::string email;
    std::string phone;
    std::string passwordHash;
};

// Inserts the account with the role "admin". The result holds its user_id (insertId) or
// the database's error. (The command line runs it with core::runBlocking.)
core::Task<sql::Result> insertAdmin(sql::Database& db, const NewAdmin& admin);

}  // namespace pawlert::store
