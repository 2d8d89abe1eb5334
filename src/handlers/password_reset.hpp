#pragma once
// Password reset by a mailed code: the code's text, the mail and its sending.
#include <cstdint>
#include <string>
#include <string_view>

namespace pawlert {

// The code as stored and sent: six decimal digits, leading zeros kept (4217 is "004217").
std::string formatResetCode(std::uint32_t number);

// The reset mail: From, To, Subject (raw UTF-8), Content-Type, an empty line and the body,
// whose lines are separated by single line feeds (the transport sends CR LF).
std::string resetMailMessage(std::string_view from, std::string_view to, std::string_view code);

// Sends the code to the address through the SMTP server of the environment (SMTP_HOST,
// SMTP_PORT, SMTP_USERNAME, SMTP_PASSWORD, SMTP_FROM; SMTP_TIMEOUT_SECONDS, TLS_CA_FILE),
// read at every call. Returns "" or the error text shown to the client.
std::string sendResetOTPEmail(std::string_view to, std::string_view code);

}  // namespace pawlert
