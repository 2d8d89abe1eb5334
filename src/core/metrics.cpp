/*
 * Implements the metric types and the registry from metrics.hpp and writes every family in the
 * Prometheus text format. A histogram counts each observation into one atomic bucket per bound,
 * plus one above all bounds, and adds it to a sum kept in millionths. render() runs the collector
 * callbacks while holding collecting_, then holds mu_ while it walks families_ in registration
 * order, each family giving its members in label order. stopCollecting() takes the two locks in
 * the same order, so it waits out running collectors.
 */
#include "core/metrics.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace pawlert::metrics {

Histogram::Histogram(const std::vector<double>* bounds)
    : bounds_(bounds), buckets_(std::make_unique<std::atomic<std::uint64_t>[]>(bounds->size() + 1)) {
    for (std::size_t i = 0; i <= bounds->size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double v) {
    // A value equal to a bound counts in that bound's bucket, and one above every bound lands in
    // the last slot. With durationBounds(), both 0.003 and 0.005 go to index 3 (bound 0.005).
    auto it = std::lower_bound(bounds_->begin(), bounds_->end(), v);  // first bound >= v
    buckets_[static_cast<std::size_t>(it - bounds_->begin())].fetch_add(1, std::memory_order_relaxed);
    // Only positive values add to the sum, rounded to millionths, so 0.003 adds 3000. Zero and
    // negative values are still counted in a bucket.
    if (v > 0) sumMicros_.fetch_add(static_cast<std::uint64_t>(std::llround(v * 1e6)), std::memory_order_relaxed);
}

void Histogram::read(std::vector<std::uint64_t>& cumulative, std::uint64_t& count, double& sum) const {
    cumulative.assign(bounds_->size(), 0);
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < bounds_->size(); ++i) {
        running += buckets_[i].load(std::memory_order_relaxed);
        cumulative[i] = running;
    }
    // The last bucket enters only the total, which is the +Inf count. Each value is loaded
    // separately, so an observation made during the read may appear in some values and not others.
    count = running + buckets_[bounds_->size()].load(std::memory_order_relaxed);
    sum = static_cast<double>(sumMicros_.load(std::memory_order_relaxed)) / 1e6;
}

const std::vector<double>& durationBounds() {
    // Kept ascending for the binary search in observe().
    static const std::vector<double> kBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                0.1,    0.25,  0.5,    1,     2.5,  5,     10};
    return kBounds;
}

Family<Counter>& Registry::counter(std::string name, std::string help, Labels labelNames) {
    std::lock_guard lock(mu_);
    // Each family lives on the heap, so the returned reference stays valid when families_ grows.
    auto f = std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labelNames));
    Family<Counter>& ref = *f;
    families_.push_back({Kind::Counter, std::move(f), nullptr, nullptr});
    return ref;
}

Family<Gauge>& Registry::gauge(std::string name, std::string help, Labels labelNames) {
    std::lock_guard lock(mu_);
    auto f = std::make_unique<Family<Gauge>>(std::move(name), std::move(help), std::move(labelNames));
    Family<Gauge>& ref = *f;
    families_.push_back({Kind::Gauge, nullptr, std::move(f), nullptr});
    return ref;
}

Family<Histogram>& Registry::histogram(std::string name, std::string help, Labels labelNames,
                                       std::vector<double> bounds) {
    // observe() uses lower_bound, which needs ascending bounds. The sort touches only this copy,
    // so it runs before the lock.
    std::sort(bounds.begin(), bounds.end());
    std::lock_guard lock(mu_);
    auto f =
        std::make_unique<Family<Histogram>>(std::move(name), std::move(help), std::move(labelNames), std::move(bounds));
    Family<Histogram>& ref = *f;
    families_.push_back({Kind::Histogram, nullptr, nullptr, std::move(f)});
    return ref;
}

std::size_t Registry::onCollect(std::function<void()> f) {
    std::lock_guard lock(mu_);
    collectors_.emplace_back(++nextCollector_, std::move(f));
    return nextCollector_;
}

void Registry::stopCollecting(std::size_t id) {
    // Taking collecting_ before mu_, as render() does, makes this wait for running collectors.
    // After it returns, the callback is neither running nor called again.
    std::lock_guard running(collecting_);  // a collector that runs now finishes first
    std::lock_guard lock(mu_);
    std::erase_if(collectors_, [id](const auto& c) { return c.first == id; });
}

void appendLabelValue(std::string& out, std::string_view v) {
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
}

namespace {

// `{a="x",b="y"` and, when extra is given, `,le="0.5"`; then `}`. Nothing for no labels.
void appendLabels(std::string& out, const Labels& names, const Labels& values, std::string_view extraName = {},
                  std::string_view extraValue = {}) {
    if (names.empty() && extraName.empty()) return;
    out += '{';
    bool first = true;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (!first) out += ',';
        first = false;
        out += names[i];
        out += "=\"";
        appendLabelValue(out, i < values.size() ? values[i] : std::string_view{});
        out += '"';
    }
    if (!extraName.empty()) {
        if (!first) out += ',';
        out += extraName;
        out += "=\"";
        // The extra value is written unescaped. The callers pass only bound numbers and "+Inf".
        out += extraValue;
        out += '"';
    }
    out += '}';
}

std::string number(double v) {
    // Other values use fmt's shortest form that reads back as the same double, so 0.0005 prints as
    // 0.0005.
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

template <class M>
void header(std::string& out, const Family<M>& f, std::string_view type) {
    out += "# HELP " + f.name() + ' ';
    for (char c : f.help()) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += "\n# TYPE " + f.name() + ' ';
    out += type;
    out += '\n';
}

}  // namespace

std::string Registry::render() const {
    std::unique_lock running(collecting_);
    // Collectors are copied under mu_ and called without it. A collector may therefore register
    // families, and onCollect() is not blocked, while collecting_ still holds stopCollecting()
    // back.
    std::vector<std::function<void()>> collectors;
    {
        std::lock_guard lock(mu_);
        for (const auto& c : collectors_) collectors.push_back(c.second);
    }
    for (const auto& c : collectors) c();
    running.unlock();

    std::string out;
    std::lock_guard lock(mu_);
    for (const Entry& e : families_) {
        switch (e.kind) {
            case Kind::Counter:
                header(out, *e.counters, "counter");
                e.counters->each([&](const Labels& values, const Counter& c) {
                    out += e.counters->name();
                    appendLabels(out, e.counters->labelNames(), values);
                    out += ' ' + std::to_string(c.value()) + '\n';
                });
                break;
            case Kind::Gauge:
                header(out, *e.gauges, "gauge");
                e.gauges->each([&](const Labels& values, const Gauge& g) {
                    out += e.gauges->name();
                    appendLabels(out, e.gauges->labelNames(), values);
                    out += ' ' + std::to_string(g.value()) + '\n';
                });
                break;
            case Kind::Histogram: {
                const Family<Histogram>& f = *e.histograms;
                header(out, f, "histogram");
                std::vector<std::uint64_t> cumulative;
                f.each([&](const Labels& values, const Histogram& h) {
                    std::uint64_t count = 0;
                    double sum = 0;
                    h.read(cumulative, count, sum);
                    // Each member gets one _bucket line per bound, then the +Inf bucket equal to
                    // the count, then _sum and _count. Bounds {0.5, 1} with observations 0.3, 0.7
                    // and 2 give le="0.5" 1, le="1" 2, le="+Inf" 3, a _sum of 3 and _count 3.
                    for (std::size_t i = 0; i < f.bounds().size(); ++i) {
                        out += f.name() + "_bucket";
                        appendLabels(out, f.labelNames(), values, "le", number(f.bounds()[i]));
                        out += ' ' + std::to_string(cumulative[i]) + '\n';
                    }
                    out += f.name() + "_bucket";
                    appendLabels(out, f.labelNames(), values, "le", "+Inf");
                    out += ' ' + std::to_string(count) + '\n';
                    out += f.name() + "_sum";
                    appendLabels(out, f.labelNames(), values);
                    out += ' ' + number(sum) + '\n';
                    out += f.name() + "_count";
                    appendLabels(out, f.labelNames(), values);
                    out += ' ' + std::to_string(count) + '\n';
                });
                break;
            }
        }
    }
    return out;
}

}  // namespace pawlert::metrics
