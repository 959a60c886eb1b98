// Captures log events in memory so that tests can check level, target, message
// and fields.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "telemetry/log.hpp"

namespace quarrow::testing {

struct Captured {
    log::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;

    std::string field(const std::string& name) const {
        for (const auto& [k, v] : fields)
            if (k == name) return v;
        return "<absent>";
    }
};

class CaptureSink : public log::Sink {
public:
    void write(const log::Record& r) override {
        Captured c{r.level, std::string(r.target), std::string(r.message), {}};
        for (const auto& f : r.fields) c.fields.emplace_back(std::string(f.name), f.value);
        std::lock_guard lock(mutex_);
        records_.push_back(std::move(c));
    }
    std::vector<Captured> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }

private:
    std::mutex mutex_;
    std::vector<Captured> records_;
};

// Installs a capturing sink with the given filter as the process's only sink.
inline CaptureSink* install_capture(const std::string& directives) {
    log::Filter filter;
    filter.add_directives(directives, nullptr);
    auto sink = std::make_unique<CaptureSink>();
    auto* raw = sink.get();
    std::vector<std::unique_ptr<log::Sink>> sinks;
    sinks.push_back(std::move(sink));
    log::install(std::move(filter), std::move(sinks));
    return raw;
}

}  // namespace quarrow::testing
