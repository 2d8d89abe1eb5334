#pragma once
// The MaxPlus AI messages service: the records sent and received, and an HTTPS client whose
// calls run in a lane of limited width, so that a slow or stalled service can hold only a
// bounded number of request threads.
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pawlert::outbound {

class CallMetrics;

// ---- What is sent (written in the declared order of the members) ----

struct MaxPlusImageSource {
    std::string Type;       // "base64"
    std::string MediaType;  // media_type
    std::string Data;       // standard Base64 with padding
};

struct MaxPlusContent {
    std::string Type;  // left out when empty
    std::string Text;  // left out when empty
    std::optional<MaxPlusImageSource> Source;
};

struct MaxPlusMessage {
    std::string Role;
    std::vector<MaxPlusContent> Content;
};

struct MaxPlusRequest {
    std::string Model;
    int MaxTokens = 0;
    std::string System;
    std::vector<MaxPlusMessage> Messages;
    bool Stream = false;  // always written
};

// The request as one JSON value, with the reply writer's string escaping and no newline.
std::string encode(const MaxPlusRequest& request);

// Standard Base64 (RFC 4648) with padding.
std::string base64(std::string_view bytes);

// ---- What comes back (other members are ignored) ----

struct MaxPlusResponseContent {
    std::string Type;
    std::string Text;
};

struct MaxPlusError {
    std::string Type;
    std::string Message;
};

struct MaxPlusResponse {
    std::string ID;
    std::string Type;
    std::string Role;
    std::string Model;
    std::string StopReason;
    std::vector<MaxPlusResponseContent> Content;
    std::optional<MaxPlusError> Error;
};

// Decodes a reply body. Member names match regardless of letter case; a member of the wrong
// JSON type, a body that is not one JSON value, or one that is not an object fails. Returns
// "" or the error text.
std::string decode(std::string_view body, MaxPlusResponse& out);

// ---- The client ----

struct MaxPlusOptions {
    // Scheme, host and optional port of the service ("https://..."), without a trailing slash.
    std::string baseUrl;
    long timeoutSeconds = 60;  // the whole exchange, from connecting to the last byte
    std::string caFile;        // extra trusted certificates (PEM), or empty
    int lanes = 8;             // calls in flight at once
};

// The outcome of one POST.
struct MaxPlusExchange {
    enum class Outcome {
        Replied,        // a whole reply arrived: status and body
        RequestFailed,  // the request could not be built (bad address, client set-up)
        SendFailed,     // no reply: connection, TLS, time-out before the status line
        ReadFailed,     // the status arrived but the body did not arrive whole
    };
    Outcome outcome = Outcome::RequestFailed;
    long status = 0;
    std::string body;
};

class MaxPlusClient {
public:
    // Calls are counted in `calls` ("assistant"), when given.
    explicit MaxPlusClient(MaxPlusOptions options, CallMetrics* calls = nullptr);
    MaxPlusClient(const MaxPlusClient&) = delete;
    MaxPlusClient& operator=(const MaxPlusClient&) = delete;

    const MaxPlusOptions& options() const { return options_; }

    // A place in the lane, held until destroyed. Empty when every place is taken.
    class Place {
    public:
        Place() = default;
        explicit Place(std::atomic<int>* used) : used_(used) {}
        Place(Place&& other) noexcept : used_(std::exchange(other.used_, nullptr)) {}
        Place& operator=(Place&&) = delete;
        ~Place() {
            if (used_) used_->fetch_sub(1);
        }
        explicit operator bool() const { return used_ != nullptr; }

    private:
        std::atomic<int>* used_ = nullptr;
    };
    // Takes a place without waiting.
    Place enter();

    // POSTs the JSON body to baseUrl + "/v1/messages" with the bearer key. Redirects are not
    // followed (a 3xx is a reply like any other), so the key never goes to another host.
    // The caller holds a place of the lane for the duration.
    MaxPlusExchange post(const Place& place, std::string_view key, std::string_view body) const;

private:
    MaxPlusOptions options_;
    CallMetrics* calls_;
    std::string url_;
    std::atomic<int> used_{0};
};

}  // namespace pawlert::outbound
