#pragma once
// Accounts (table users): login names. A person logs in with a user name or an e-mail
// address, so no name may serve two accounts. E-mail addresses are unique only when not
// blank: the generated column email_key holds NULLIF(email, '') and carries the unique key.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/task.hpp"
#include "store/store.hpp"

namespace pawlert::store {

// The answer when a login name already belongs to another account.
inline constexpr std::string_view kLoginNameTaken = "ชื่อผู้ใช้หรืออีเมลนี้ถูกใช้งานแล้ว";

// Gives an installation made before email_key existed the column and its unique key (in
// place of the unique key on email), once, with a start-up log line. Returns "" or the error.
std::string upgradeUserEmails(Store& store);

struct NameCheck {
    bool taken = false;
    std::string error;  // the database error; taken is false then
    bool ok() const { return error.empty(); }
};

// Whether an account other than exceptUserId already answers to one of two login names,
// as its user name or as its (non-blank) e-mail address.
[[nodiscard]] core::Task<NameCheck> loginNameTaken(Store& store, std::string_view first, std::string_view second,
                                                   std::int64_t exceptUserId = 0);

}  // namespace pawlert::store
