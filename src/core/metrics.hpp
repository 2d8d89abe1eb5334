#pragma once
// Process metrics in the Prometheus text format. Counters, gauges and histograms are
// grouped in families that share a name, a help text and label names; a member of a family
// is found by its label values and stays at one address for the life of the registry, so a
// caller may keep a reference to it and update it with one atomic operation.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pawlert::metrics {

using Labels = std::vector<std::string>;

class Counter {
public:
    void inc(std::uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
    std::uint64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> v_{0};
};

class Gauge {
public:
    void add(std::int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
    void set(std::int64_t n) { v_.store(n, std::memory_order_relaxed); }
    std::int64_t value() const { return v_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::int64_t> v_{0};
};

// Observations counted into buckets with fixed upper bounds (seconds, for durations).
class Histogram {
public:
    explicit Histogram(const std::vector<double>* bounds);
    void observe(double v);
    // Cumulative counts per bound, then the count of all observations, and their sum.
    void read(std::vector<std::uint64_t>& cumulative, std::uint64_t& count, double& sum) const;

private:
    const std::vector<double>* bounds_;
    std::unique_ptr<std::atomic<std::uint64_t>[]> buckets_;  // one per bound, and one above all
    std::atomic<std::uint64_t> sumMicros_{0};                // the sum in millionths
};

// Upper bounds for request and call durations, in seconds.
const std::vector<double>& durationBounds();

enum class Kind : unsigned char { Counter, Gauge, Histogram };

// One family: the members by their label values.
template <class M>
class Family {
public:
    Family(std::string name, std::string help, Labels labelNames, std::vector<double> bounds = {})
        : name_(std::move(name)),
          help_(std::move(help)),
          labelNames_(std::move(labelNames)),
          bounds_(std::move(bounds)) {}

    // The member with these label values (as many as the family has label names), made on
    // first use.
    M& with(const Labels& values) {
        {
            std::shared_lock lock(mu_);
            if (auto it = members_.find(values); it != members_.end()) return *it->second;
        }
        std::unique_lock lock(mu_);
        auto& slot = members_[values];
        if (!slot) slot = make();
        return *slot;
    }
    M& with(std::initializer_list<std::string_view> values) { return with(Labels(values.begin(), values.end())); }

    const std::string& name() const { return name_; }
    const std::string& help() const { return help_; }
    const Labels& labelNames() const { return labelNames_; }
    const std::vector<double>& bounds() const { return bounds_; }
    // Calls f(values, member) for each member, in the order of their label values.
    template <class F>
    void each(F&& f) const {
        std::shared_lock lock(mu_);
        for (const auto& [values, member] : members_) f(values, *member);
    }

private:
    std::unique_ptr<M> make() {
        if constexpr (std::is_same_v<M, Histogram>)
            return std::make_unique<Histogram>(&bounds_);
        else
            return std::make_unique<M>();
    }
    std::string name_, help_;
    Labels labelNames_;
    std::vector<double> bounds_;
    mutable std::shared_mutex mu_;
    std::map<Labels, std::unique_ptr<M>> members_;
};

// The families of one process: main makes it and hands it to each unit that counts
// something, which registers its families once, at construction.
class Registry {
public:
    Family<Counter>& counter(std::string name, std::string help, Labels labelNames = {});
    Family<Gauge>& gauge(std::string name, std::string help, Labels labelNames = {});
    Family<Histogram>& histogram(std::string name, std::string help, Labels labelNames = {},
                                 std::vector<double> bounds = durationBounds());
    // A callback run at each rendering, before the families are written: it sets gauges
    // whose values are read from elsewhere (queue lengths, pool sizes). Returns a number
    // that stops it (for a collector that reads something ending before the registry).
    std::size_t onCollect(std::function<void()> f);
    void stopCollecting(std::size_t id);

    // Every family in the text exposition format (version 0.0.4), in registration order.
    std::string render() const;

private:
    struct Entry {
        Kind kind;
        std::unique_ptr<Family<Counter>> counters;
        std::unique_ptr<Family<Gauge>> gauges;
        std::unique_ptr<Family<Histogram>> histograms;
    };
    mutable std::mutex mu_;
    mutable std::mutex collecting_;  // held while collectors run
    std::vector<Entry> families_;
    std::vector<std::pair<std::size_t, std::function<void()>>> collectors_;
    std::size_t nextCollector_ = 0;
};

// A label value as the exposition format writes it: backslash, double quote and line feed
// escaped.
void appendLabelValue(std::string& out, std::string_view v);

}  // namespace pawlert::metrics
