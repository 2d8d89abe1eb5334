/*
 * Writes a new administrator with one parameterized insert; the role is fixed in the statement,
 * not taken from NewAdmin.
 */
#include "store/admins.hpp"

namespace pawlert::store {

core::Task<sql::Result> insertAdmin(sql::Database& db, const NewAdmin& admin) {
    return db.execute(
        "INSERT INTO users (username, full_name, email, phone, password_hash, role) VALUES (?, ?, ?, ?, ?, 'admin')",
        admin.username, admin.fullName, admin.email, admin.phone, admin.passwordHash);
}

}  // namespace pawlert::store
