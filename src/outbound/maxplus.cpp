/*
 * Builds the JSON request for the messages service, reads its JSON reply, and performs the HTTPS
 * POST with libcurl. encode turns a MaxPlusRequest into text through the local toJson helpers.
 * decode parses a body with Boost.JSON and copies the known members into a MaxPlusResponse through
 * members() and text(). MaxPlusClient limits concurrent calls with the atomic counter used_:
 * enter() takes a place, the returned Place gives it back when destroyed, and post() runs while a
 * place is held. Each post makes its own curl handle and header list, so calls share only the
 * options, the URL, the counter and the metrics sink.
 */
#include "outbound/maxplus.hpp"

#include <curl/curl.h>

#include <memory>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "core/text.hpp"
#include "core/json_writer.hpp"
#include "outbound/curl.hpp"

namespace pawlert::outbound {

// ---------------------------------------------------------------- the request body

namespace {

json::Value toJson(const MaxPlusContent& c) {
    json::Record r;
    if (!c.Type.empty()) r.add("type", c.Type);
    if (!c.Text.empty()) r.add("text", c.Text);
    // The image source is written as a nested record with members type, media_type and data, in
    // that order.
    if (c.Source)
        r.add("source",
              json::Record{{"type", c.Source->Type}, {"media_type", c.Source->MediaType}, {"data", c.Source->Data}});
    return r;
}

json::Value toJson(const MaxPlusMessage& m) {
    json::Array content;
    for (const MaxPlusContent& c : m.Content) content.push_back(toJson(c));
    return json::Record{{"role", m.Role}, {"content", std::move(content)}};
}

}  // namespace

// The five members are always written, even when empty or zero, so an empty System still appears
// as "system": "".
std::string encode(const MaxPlusRequest& request) {
    json::Array messages;
    for (const MaxPlusMessage& m : request.Messages) messages.push_back(toJson(m));
    return json::toText(json::Record{{"model", request.Model},
                                     {"max_tokens", request.MaxTokens},
                                     {"system", request.System},
                                     {"messages", std::move(messages)},
                                     {"stream", request.Stream}});
}

std::string base64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four output characters for every started group of three bytes; for example 2 bytes reserve
    // (2+2)/3*4 = 4.
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Each char goes through unsigned char first so that bytes of 0x80 and above do not
    // sign-extend into the shifted value.
    auto at = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[i])); };
    std::size_t i = 0;
    // Full three-byte groups become 24 bits, read six at a time from the top.
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes remain. For example "Ma" (77, 97) gives v = 77<<16 | 97<<8, whose sextets
    // are 19, 22 and 4, so the output is "TWE=". A single remaining byte gives two characters and
    // "==".
    if (std::size_t rest = bytes.size() - i; rest > 0) {
        unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// ---------------------------------------------------------------- the reply

namespace {

namespace bj = boost::json;

// Applies each member of obj whose name matches one of the names (regardless of letter
// case) through set(name, value); later members win. Returns false when set() refuses.
template <class Set>
bool members(const bj::object& obj, Set set) {
    // Every member is offered to set() in document order, so a name that appears twice is applied
    // twice and the later value stays. The first refusal stops the walk.
    for (const auto& [key, value] : obj)
        if (!set(std::string_view(key.data(), key.size()), value)) return false;
    return true;
}

// A text member: null leaves it as it is; anything but a string fails.
bool text(const bj::value& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    // The string is copied over any earlier value; a null leaves the earlier value untouched.
    out.assign(v.get_string().data(), v.get_string().size());
    return true;
}

bool decodeContent(const bj::value& v, MaxPlusResponseContent& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    return members(v.get_object(), [&](std::string_view k, const bj::value& x) {
        if (iequals(k, "type")) return text(x, out.Type);
        if (iequals(k, "text")) return text(x, out.Text);
        // Unknown member names are accepted and skipped.
        return true;
    });
}

bool decodeError(const bj::value& v, std::optional<MaxPlusError>& out) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    // The error record is created as soon as "error" is an object, even an empty one, so a present
    // but empty error still sets Error.
    if (!out) out.emplace();
    return members(v.get_object(), [&](std::string_view k, const bj::value& x) {
        if (iequals(k, "type")) return text(x, out->Type);
        if (iequals(k, "message")) return text(x, out->Message);
        return true;
    });
}

}  // namespace

std::string decode(std::string_view body, MaxPlusResponse& out) {
    bj::error_code ec;
    // The error_code overload reports bad JSON through ec instead of throwing.
    bj::value v = bj::parse(bj::string_view(body.data(), body.size()), ec);
    if (ec) return "json: " + ec.message();
    // A body that is exactly null decodes to nothing and is not an error; out keeps whatever it
    // held.
    if (v.is_null()) return {};
    if (!v.is_object()) return "json: the reply is not an object";
    bool ok = members(v.get_object(), [&](std::string_view k, const bj::value& x) {
        if (iequals(k, "id")) return text(x, out.ID);
        if (iequals(k, "type")) return text(x, out.Type);
        if (iequals(k, "role")) return text(x, out.Role);
        if (iequals(k, "model")) return text(x, out.Model);
        if (iequals(k, "stop_reason")) return text(x, out.StopReason);
        if (iequals(k, "error")) return decodeError(x, out.Error);
        if (iequals(k, "content")) {
            // A content member replaces the whole list, so a later "content" discards an earlier
            // one and a null one leaves the list empty.
            out.Content.clear();
            if (x.is_null()) return true;
            if (!x.is_array()) return false;
            // The list is sized first and each element filled in place; a non-object element stops
            // the decode with the elements decoded so far.
            out.Content.assign(x.get_array().size(), {});
            for (std::size_t i = 0; i < out.Content.size(); ++i)
                if (!decodeContent(x.get_array()[i], out.Content[i])) return false;
            return true;
        }
        return true;
    });
    return ok ? std::string() : "json: a member of the reply has the wrong type";
}

// ---------------------------------------------------------------- the client

namespace {

// libcurl write callback: appends each chunk to the std::string passed as WRITEDATA. Returning
// size*n tells libcurl the whole chunk was taken.
std::size_t appendBody(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// url_ is built from options_ rather than options, because options has already been moved into
// options_; this relies on options_ being declared before url_.
MaxPlusClient::MaxPlusClient(MaxPlusOptions options, CallMetrics* calls)
    : options_(std::move(options)), calls_(calls), url_(options_.baseUrl + "/v1/messages") {
    initCurl();
}

// Takes a place without blocking. compare_exchange_weak reloads used when another thread changed
// the count, and the limit is checked again. With lanes = 8 and 8 places held, an empty Place is
// returned.
MaxPlusClient::Place MaxPlusClient::enter() {
    int used = used_.load();
    do {
        if (used >= options_.lanes) return Place();
    } while (!used_.compare_exchange_weak(used, used + 1));
    return Place(&used_);
}

// Every early return leaves outcome at RequestFailed with status 0 and an empty body.
MaxPlusExchange MaxPlusClient::post(const Place&, std::string_view key, std::string_view body) const {
    MaxPlusExchange ex;
    std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
    if (!h) return ex;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    for (std::string line : {"Authorization: Bearer " + std::string(key), std::string("Content-Type: application/json"),
                             std::string("anthropic-version: 2023-06-01"),
                             // curl's own defaults that the service does not need
                             std::string("Accept:"), std::string("Expect:")}) {
        // curl_slist_append returns the head of the list it appended to. The old pointer is
        // released before reset so the list is not freed while it is still in use. If the append
        // fails, headers still owns the earlier list and frees it.
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (!next) return ex;
        headers.release();
        headers.reset(next);
    }

    CURL* c = h.get();
    // The chain stops at the first option that libcurl refuses. POSTFIELDS does not copy the body,
    // so body must stay alive until curl_easy_perform returns, which it does within this call. The
    // size is set explicitly so the body may contain zero bytes.
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url_.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_TIMEOUT, options_.timeoutSeconds) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_POST, 1L) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendBody) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex.body) == CURLE_OK && applyTls(c, options_.caFile).empty();
    if (!ok) return ex;

    const auto start = std::chrono::steady_clock::now();
    CURLcode rc = curl_easy_perform(c);
    // The status is read even after a failure; it stays 0 when no status line arrived, which
    // decides between send and read failure below.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &ex.status);
    if (rc == CURLE_OK) {
        ex.outcome = MaxPlusExchange::Outcome::Replied;
    } else if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) {
        ex.outcome = MaxPlusExchange::Outcome::RequestFailed;
    } else {
        // Once the status line has arrived, what failed was reading the rest of the reply.
        ex.outcome = ex.status > 0 ? MaxPlusExchange::Outcome::ReadFailed : MaxPlusExchange::Outcome::SendFailed;
    }
    // Only a complete reply keeps its body, so partial data never reaches decode.
    if (ex.outcome != MaxPlusExchange::Outcome::Replied) ex.body.clear();
    // Indexed by the Outcome value, so this order must follow the enum's declaration order.
    static constexpr std::string_view kOutcomes[] = {"replied", "request_failed", "send_failed", "read_failed"};
    if (calls_) calls_->count("assistant", kOutcomes[static_cast<int>(ex.outcome)], start);
    return ex;
}

}  // namespace pawlert::outbound
