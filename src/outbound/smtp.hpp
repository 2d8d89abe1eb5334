#pragma once
// Sending one mail over SMTP: EHLO, STARTTLS when the server offers it (required unless
// the server is this machine), EHLO again, AUTH PLAIN, MAIL FROM, one RCPT TO, DATA.
#include <string>
#include <string_view>

namespace pawlert::outbound {

class CallMetrics;

struct SmtpSettings {
    std::string host;  // name or IP literal; the server certificate is verified against it
    int port = 25;
    std::string username;  // AUTH PLAIN, empty authorisation identity
    std::string password;
    std::string from;          // envelope sender
    long timeoutSeconds = 30;  // connecting, and waiting for each reply or write
    std::string caFile;        // extra trusted certificates (PEM), or empty
    // Where each sending is counted ("mail"); none: not counted.
    CallMetrics* calls = nullptr;
};

// True for the names and addresses of this machine: "localhost", 127.0.0.0/8, ::1.
// Credentials may cross an unencrypted connection only to these.
bool isLocalHost(std::string_view host);

// "" when the address can go into a command line and a header line as it is; otherwise why
// not (line breaks, other control characters, '<' or '>').
std::string addressProblem(std::string_view address);

// Sends the message (header lines, an empty line, the body) from settings.from to one
// recipient. Bare line feeds in the message go out as CR LF; lines beginning with "." are
// dot-stuffed. The server must offer authentication. Returns "" or the error text: a
// refused address, or the transport's error.
std::string sendMail(const SmtpSettings& settings, std::string_view to, std::string_view message);

}  // namespace pawlert::outbound
