/*
 * Sends one mail over SMTP with libcurl and checks addresses and hosts for the caller. sendMail
 * times transmit() and counts the result. transmit refuses bad addresses and a missing user name
 * before any connection, then configures a single easy handle. The message is first rewritten with
 * CR LF line ends and fed to libcurl through readMessage. A debug callback records in a
 * Conversation whether AUTH was sent and the server's latest reply line. A prerequest callback
 * uses that record to abort before MAIL FROM when no AUTH went out, and the record also enriches
 * the error text.
 */
#include "outbound/smtp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "outbound/curl.hpp"

namespace pawlert::outbound {
namespace {

// The message being sent, handed to libcurl piece by piece.
struct Upload {
    std::string data;
    std::size_t pos = 0;
};

std::size_t readMessage(char* buf, std::size_t size, std::size_t n, void* user) {
    auto* up = static_cast<Upload*>(user);
    // Copies as much of the rest as fits; once pos reaches the end this returns 0, which ends the
    // upload.
    std::size_t len = std::min(size * n, up->data.size() - up->pos);
    std::memcpy(buf, up->data.data() + up->pos, len);
    up->pos += len;
    return len;
}

// What the conversation showed so far. libcurl goes on without authenticating when the
// server offers no AUTH; the check before MAIL FROM stops it there. The server's last
// reply line explains a refusal better than libcurl's summary ("Login denied").
struct Conversation {
    bool authSent = false;
    std::string lastReply;
};

int watchCommands(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
    auto* conversation = static_cast<Conversation*>(user);
    std::string_view line(data, size);
    // HEADER_OUT carries the commands sent and HEADER_IN the server's reply lines. Each incoming
    // line overwrites lastReply, trimmed of CR and LF and cut to 200 characters.
    if (type == CURLINFO_HEADER_OUT && line.starts_with("AUTH ")) conversation->authSent = true;
    if (type == CURLINFO_HEADER_IN) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        conversation->lastReply = line.substr(0, 200);
    }
    return 0;
}

int beforeMailFrom(void* user, char*, char*, int, int) {
    // Aborting here makes curl_easy_perform return CURLE_ABORTED_BY_CALLBACK, which transmit
    // reports as a server without AUTH.
    return static_cast<Conversation*>(user)->authSent ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Bare LF becomes CR LF; CR LF stays.
std::string withCrlf(std::string_view message) {
    std::string out;
    out.reserve(message.size() + message.size() / 16);
    for (std::size_t i = 0; i < message.size(); ++i) {
        // For example "a\nb\r\nc" becomes "a\r\nb\r\nc"; a line feed at the very start also gets a
        // CR.
        if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) out += '\r';
        out += message[i];
    }
    return out;
}

std::string serverUrl(const SmtpSettings& s) {
    bool v6 = s.host.find(':') != std::string::npos;
    return "smtp://" + (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

struct CurlFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

bool isLocalHost(std::string_view host) {
    // Only these exact spellings count; inet_pton accepts only a full dotted quad, and any address
    // whose first octet is 127 is local, for example 127.0.0.53.
    if (host == "localhost" || host == "::1") return true;
    in_addr addr{};
    std::string text(host);
    return inet_pton(AF_INET, text.c_str(), &addr) == 1 && (ntohl(addr.s_addr) >> 24) == 127;
}

std::string addressProblem(std::string_view address) {
    // Bytes are checked one at a time; bytes of 0x80 and above pass. Line breaks are tested before
    // the general control-character check so they get their own message.
    for (unsigned char c : address) {
        if (c == '\r' || c == '\n') return "it contains a line break";
        if (c < 0x20 || c == 0x7f) return "it contains a control character";
        if (c == '<' || c == '>') return "it contains '<' or '>'";
    }
    return {};
}

namespace {

std::string transmit(const SmtpSettings& s, std::string_view to, std::string_view message) {
    if (std::string p = addressProblem(s.from); !p.empty()) return "sender address refused: " + p;
    if (std::string p = addressProblem(to); !p.empty()) return "recipient address refused: " + p;
    // With no user name AUTH would never be sent, so the mail would be refused at the prerequest
    // check anyway; this gives a clearer message without connecting.
    if (s.username.empty()) return "no SMTP user name to authenticate with";

    initCurl();
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) return "curl_easy_init failed";
    CURL* c = curl.get();
    // A list with the single recipient. rcpt, upload, conversation and errbuf are all read by
    // libcurl during perform, so they live on this frame until it returns.
    std::unique_ptr<curl_slist, CurlFree> rcpt(curl_slist_append(nullptr, std::string(to).c_str()));
    Upload upload{withCrlf(message)};
    Conversation conversation;
    char errbuf[CURL_ERROR_SIZE] = {};

    std::string url = serverUrl(s);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // STARTTLS whenever offered; to any other machine than this one it is required, so that
    // the password never crosses the network in the clear.
    curl_easy_setopt(c, CURLOPT_USE_SSL, isLocalHost(s.host) ? CURLUSESSL_TRY : CURLUSESSL_ALL);
    if (std::string err = applyTls(c, s.caFile); !err.empty()) return err;
    curl_easy_setopt(c, CURLOPT_USERNAME, s.username.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, s.password.c_str());
    curl_easy_setopt(c, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, s.from.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, readMessage);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.data.size()));
    // The time-out bounds connecting (with the greeting, STARTTLS and AUTH), each reply,
    // and a stalled upload.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, s.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, s.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, s.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);  // feeds watchCommands; nothing is printed
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, watchCommands);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &conversation);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, beforeMailFrom);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &conversation);

    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) return {};
    // The prerequest abort is recognised by its code together with authSent still being false.
    if (rc == CURLE_ABORTED_BY_CALLBACK && !conversation.authSent)
        return "the SMTP server does not offer authentication (AUTH)";
    std::string err = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    const std::string& reply = conversation.lastReply;
    // A refusal reply (4xx or 5xx) is appended in parentheses; for a final reply beginning "535",
    // the text becomes the libcurl message followed by " (535 ...)".
    if (!reply.empty() && (reply[0] == '4' || reply[0] == '5')) err += " (" + reply + ")";
    return err;
}

}  // namespace

std::string sendMail(const SmtpSettings& s, std::string_view to, std::string_view message) {
    // The time is taken before the checks, so refusals that never connect are counted as failed,
    // with their short duration.
    const auto start = std::chrono::steady_clock::now();
    std::string err = transmit(s, to, message);
    if (s.calls) s.calls->count("mail", err.empty() ? "sent" : "failed", start);
    return err;
}

}  // namespace pawlert::outbound
