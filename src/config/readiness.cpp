#include "config/readiness.hpp"

#include <mysql.h>

#include <string>
#include <vector>

namespace pawlert {
namespace {

// One connection to the database, opened on demand and dropped after any failure.
class ProbeConnection {
public:
    ProbeConnection(const sql::Settings& settings, unsigned timeoutSeconds)
        : settings_(settings), timeout_(timeoutSeconds) {}
    ~ProbeConnection() { drop(); }

    // "" when the database answers and is ready for requests, else why not.
    std::string check() {
        if (!m_ && !connect()) return failure("database unreachable");
        // Galera's state, where the server runs as a Galera node (wsrep_on); servers without
        // Galera have no such variables, or have them switched off.
        std::string on, ready, state;
        if (!query("SHOW GLOBAL VARIABLES WHERE Variable_name = 'wsrep_on'", on, on))
            return failure("database check failed");
        if (on != "ON") return {};
        if (!query("SHOW GLOBAL STATUS WHERE Variable_name IN ('wsrep_ready', 'wsrep_local_state_comment')", ready,
                   state))
            return failure("database check failed");
        std::string why;
        if (state != "Synced")
            why = "database node not synced: " + (state.empty() ? "unknown" : state);
        else if (ready != "ON")
            why = "database node not ready (wsrep_ready " + ready + ")";
        if (!why.empty()) {
            // The pool connects to another node then; so does the next check.
            drop();
            next_ = (current_ + 1) % nodeCount();
        }
        return why;
    }

private:
    std::size_t nodeCount() const { return 1 + settings_.moreNodes.size(); }

    // Connects to the first node that answers, in the order of DB_ADDR from the one after a
    // node found unsynced.
    bool connect() {
        std::vector<sql::Address> nodes{{settings_.host, settings_.port, settings_.unixSocket}};
        nodes.insert(nodes.end(), settings_.moreNodes.begin(), settings_.moreNodes.end());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            current_ = (next_ + i) % nodes.size();
            const sql::Address& node = nodes[current_];
            m_ = mysql_init(nullptr);
            if (!m_) return false;
            unsigned protocol = node.unixSocket.empty() ? MYSQL_PROTOCOL_TCP : MYSQL_PROTOCOL_SOCKET;
            mysql_options(m_, MYSQL_OPT_PROTOCOL, &protocol);
            mysql_options(m_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_);
            mysql_options(m_, MYSQL_OPT_READ_TIMEOUT, &timeout_);
            mysql_options(m_, MYSQL_OPT_WRITE_TIMEOUT, &timeout_);
            const char* socket = node.unixSocket.empty() ? nullptr : node.unixSocket.c_str();
            if (mysql_real_connect(m_, node.host.c_str(), settings_.user.c_str(), settings_.password.c_str(), nullptr,
                                   node.port, socket, 0)) {
                next_ = 0;
                return true;
            }
            error_ = mysql_error(m_);
            mysql_close(m_);
            m_ = nullptr;
        }
        return false;
    }

    // Runs a SHOW statement of name/value rows: the value of the row named like the first
    // wsrep variable asked for goes to first (wsrep_on or wsrep_ready), the state comment to
    // second. False when the statement failed.
    bool query(std::string_view statement, std::string& first, std::string& second) {
        if (mysql_real_query(m_, statement.data(), statement.size()) != 0) return false;
        MYSQL_RES* res = mysql_store_result(m_);
        if (!res) return false;
        while (MYSQL_ROW row = mysql_fetch_row(res)) {
            if (!row[0] || !row[1]) continue;
            std::string_view name = row[0];
            if (name == "wsrep_local_state_comment")
                second = row[1];
            else
                first = row[1];
        }
        mysql_free_result(res);
        return true;
    }

    std::string failure(std::string_view what) {
        std::string text(what);
        const std::string detail = m_ ? mysql_error(m_) : error_;
        if (!detail.empty()) text += ": " + detail;
        drop();
        return text;
    }

    void drop() {
        if (m_) mysql_close(m_);
        m_ = nullptr;
        error_.clear();
    }

    const sql::Settings& settings_;
    unsigned timeout_;
    MYSQL* m_ = nullptr;
    std::string error_;     // why the last connection attempt failed
    std::size_t next_ = 0;  // the node the next connection tries first
    std::size_t current_ = 0;
};

}  // namespace

DatabaseProbe::DatabaseProbe(sql::Settings settings, Readiness& readiness, std::chrono::milliseconds interval,
                             unsigned timeoutSeconds)
    : settings_(std::move(settings)), readiness_(readiness), interval_(interval) {
    settings_.connectTimeoutSeconds = timeoutSeconds;
    thread_ = std::thread([this] { run(); });
}

DatabaseProbe::~DatabaseProbe() {
    {
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void DatabaseProbe::run() {
    mysql_thread_init();
    {
        ProbeConnection connection(settings_, settings_.connectTimeoutSeconds);
        std::unique_lock lock(mu_);
        while (!stop_) {
            lock.unlock();
            std::string why = connection.check();
            const bool ready = why.empty();
            readiness_.set(ready, std::move(why));
            lock.lock();
            wake_.wait_for(lock, interval_, [this] { return stop_; });
        }
    }
    mysql_thread_end();
}

}  // namespace pawlert
