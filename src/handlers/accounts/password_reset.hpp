#pragma once
// Password reset by a mailed code: the code's text, the mail and its sending.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "store/rate_limit.hpp"

namespace pawlert {

namespace outbound {
class CallMetrics;
}
struct MailSettings;

// Limits of the reset routes, counted in the database. Code requests are counted per
// account (per address as typed, in the table's collation, when no account has it) and per
// client address; guesses at codes per account across codes, for a day.
struct ResetLimits {
    store::RateLimiter& limiter;
    long requestsPerAccount = 3;
    long requestsPerAddress = 20;
    std::chrono::seconds requestWindow{900};
    long guessesPerDay = 10;
};

// The code as stored and sent: six decimal digits, leading zeros kept (4217 is "004217").
std::string formatResetCode(std::uint32_t number);

// The reset mail: From, To, Subject (raw UTF-8), Content-Type, an empty line and the body,
// whose lines are separated by single line feeds (the transport sends CR LF).
std::string resetMailMessage(std::string_view from, std::string_view to, std::string_view code);

// Sends the code to the address through the mail server of the settings (Settings::mail(),
// read at every sending); the sending is counted in `calls` when given. Returns "" or the
// error text shown to the client.
std::string sendResetOTPEmail(const MailSettings& mail, std::string_view to, std::string_view code,
                              outbound::CallMetrics* calls);

}  // namespace pawlert
