// Stand-in jobs for the testbench manager's tests: each records what it was
// handed, blocks until the test releases it, and can fail on purpose.
#pragma once

#include <memory>

#include <fmt/format.h>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tb_manager/tb_manager.hpp"

namespace quarrow::testing::fake_jobs {

using quarrow::runtime::CancellationToken;
using quarrow::runtime::Task;
using quarrow::tb_manager::JobContext;
using quarrow::tb_manager::JobLauncher;
using quarrow::tb_manager::RunPermits;
using quarrow::tb_manager::SharedString;
using quarrow::tb_manager::SimulationRequest;
using quarrow::tb_manager::TbRequest;

// Each call allocates a new shared string, so two calls with equal text give equal contents but
// different pointers.
inline SharedString text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Splits on whitespace by stream extraction, so runs of spaces give no empty words and an empty
// line gives an empty vector.
inline std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// "list ROOT CONFIG", "compile ROOT CONFIG", "sim ROOT CONFIG PATTERN[+gui]...", "clear ROOT".
inline TbRequest request(const std::string& line) {
    // The line must have at least two words, or three for list, compile and sim; any first word
    // other than clear, list or compile is read as sim.
    auto w = words(line);
    if (w[0] == "clear") return TbRequest{TbRequest::Clear{text(w[1])}};
    if (w[0] == "list") return TbRequest{TbRequest::List{text(w[1]), text(w[2])}};
    if (w[0] == "compile") return TbRequest{TbRequest::Compile{text(w[1]), text(w[2])}};
    std::vector<SimulationRequest> sims;
    // Patterns start at the fourth word, and a trailing "+gui" is cut off and sets the GUI flag:
    // "a+gui" becomes pattern "a" with gui true, while "a" stays "a" with gui false.
    for (std::size_t i = 3; i < w.size(); ++i) {
        bool gui = w[i].ends_with("+gui");
        sims.push_back(SimulationRequest{gui ? w[i].substr(0, w[i].size() - 4) : w[i], gui});
    }
    return TbRequest{TbRequest::Simulate{text(w[1]), text(w[2]), std::move(sims)}};
}

// Writes the patterns back in request()'s syntax, with commas and no spaces: {a, gui} and {b} give
// "[a+gui,b]", and an empty list gives "[]".
inline std::string patterns_text(const std::vector<SimulationRequest>& sims) {
    std::string out = "[";
    for (std::size_t i = 0; i < sims.size(); ++i) {
        out += (i ? "," : "") + sims[i].pattern + (sims[i].gui_mode ? "+gui" : "");
    }
    return out + "]";
}

// One stand-in job: blocks until released; throws when told to panic.
struct FakeJob {
    std::string what;  // "list ROOT CONFIG" as the job was handed it
    JobContext context;
    CancellationToken release;
    // Read only after release fires, so it must be set before release is cancelled to make the job
    // throw.
    bool panic = false;
};

class FakeJobs {
public:
    // The three callbacks build the same "what" text that request() parses, so tests can compare
    // started jobs with request lines; the simulation callback ignores its permits, and every
    // callback captures this, so FakeJobs must outlive the launcher's user.
    JobLauncher launcher() {
        return JobLauncher{
            [this](JobContext c) {
                std::string what = fmt::format("list {} {}", *c.workspace_root, *c.config_path);
                return start(std::move(what), std::move(c));
            },
            [this](JobContext c) {
                std::string what = fmt::format("compile {} {}", *c.workspace_root, *c.config_path);
                return start(std::move(what), std::move(c));
            },
            [this](std::vector<SimulationRequest> sims, JobContext c, RunPermits) {
                std::string what =
                    fmt::format("sim {} {} {}", *c.workspace_root, *c.config_path, patterns_text(sims));
                return start(std::move(what), std::move(c));
            },
        };
    }
    // Returns a copy taken under the lock, so the caller can iterate while new jobs are still
    // being pushed.
    std::vector<std::shared_ptr<FakeJob>> started() {
        std::lock_guard lock(mutex_);
        return jobs_;
    }
    std::shared_ptr<FakeJob> job(std::size_t i) {
        std::lock_guard lock(mutex_);
        // An index past the jobs started so far gives nullptr instead of throwing.
        return i < jobs_.size() ? jobs_[i] : nullptr;
    }

private:
    Task<void> start(std::string what, JobContext c) {
        // The job is recorded before its task is returned, so it shows in started() as soon as it
        // is launched, even before the task first runs.
        auto job =
            std::make_shared<FakeJob>(FakeJob{std::move(what), std::move(c), CancellationToken(), false});
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
        }
        return body(job);
    }
    // Static and holding the shared_ptr, so the job lives as long as the task; it never watches
    // context.token, so a job the manager cancels still waits for the test to release it.
    static Task<void> body(std::shared_ptr<FakeJob> job) {
        auto released = job->release.cancelled();
        co_await std::move(released);
        if (job->panic) throw std::runtime_error("stand-in job failed on purpose");
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<FakeJob>> jobs_;
};

}  // namespace quarrow::testing::fake_jobs
