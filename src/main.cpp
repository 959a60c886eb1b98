// The process entry: optional detach, the runtime, the main routine, the exit code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/memory.hpp"
#include "runtime/runtime.hpp"
#include "simulator/discovery.hpp"
#include "tb_manager/python.hpp"
#include "tb_manager/subprocess_output.hpp"
#include "tb_manager/tb_manager.hpp"
#include "telemetry/log.hpp"
#include "telemetry/telemetry.hpp"
#include "websocket_server.hpp"
#ifdef QUARROW_HAVE_OTLP
#include "telemetry/otlp/otlp.hpp"
#endif

extern char** environ;

namespace quarrow {
namespace {

constexpr const char* kTarget = "quarrow";

// The program's own executable, not argv[0], which may be relative or a link name.
std::optional<std::string> own_executable() {
    char buf[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

// Starts a copy of the program with no arguments, standard input and standard
// error on the null device and standard output shared, in a process group of its
// own so that it outlives the caller's terminal session signals.
Result<void> start_detached(const std::string& path) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    std::string arg0 = path;
    char* argv[] = {arg0.data(), nullptr};
    pid_t pid = 0;
    int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(system_error(rc));
    return {};
}

// The signal that ended serving, if one did.
runtime::Task<Result<std::optional<int>>> async_main(std::optional<Error> startup_error) {
#ifdef QUARROW_HAVE_OTLP
    telemetry::set_otlp_backend({+[](log::Filter filter, std::string_view directive) {
                                     return telemetry::otlp::install(std::move(filter), directive);
                                 },
                                 +[] { telemetry::otlp::shutdown(std::chrono::seconds(1)); }});
#endif
    telemetry::init();
    if (startup_error) {
        QLOG_ERROR(kTarget, "error while starting quarrow process",
                   log::f("error", startup_error->message()));
        startup_error.reset();
    }

    if (auto r = vunit::initialize_python(); !r.ok()) {
        co_return std::move(r).error().context("initializing Python");
    }

    auto& rt = runtime::Runtime::current();
    auto tb = tb_manager::TbManager::create(rt.executor());

    runtime::spawn_blocking_detached([tb]() { simulator::listen_for_simulators(tb); });

    auto serving = websocket_server::run(tb);
    auto served = co_await std::move(serving);
    if (!served.ok()) co_return std::move(served).error();

    tb = {};
    QLOG_INFO(kTarget, "quarrow shutting down");
    co_return std::move(served).value();
}

}  // namespace
}  // namespace quarrow

int main(int argc, char** argv) {
    using namespace quarrow;
    std::optional<Error> startup_error;
    if (argc >= 2 && std::strcmp(argv[1], "--detach") == 0) {
        auto exe = own_executable();
        if (exe && ::access(exe->c_str(), F_OK) == 0) {
            auto started = start_detached(*exe);
            if (started.ok()) return 0;
            startup_error = std::move(started).error().context("detaching process");
        } else if (!exe) {
            startup_error = Error("cannot find the program's own executable").context("detaching process");
        }
    }

    memory::fix_allocation_thresholds();
    auto rt = runtime::Runtime::build();
    if (!rt.ok()) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", rt.error().message().c_str());
        return 101;
    }

    Result<std::optional<int>> outcome = std::optional<int>{};
    try {
        outcome = (*rt)->block_on(async_main(std::move(startup_error)));
    } catch (const std::exception& e) {
        outcome = fail(e.what());
    }
    (*rt)->shutdown();
    // The jobs' tasks are stopped; their compilers and simulators go with the server.
    tb_manager::subprocess_output::kill_all_children();
    int code = 0;
    if (!outcome.ok()) {
        QLOG_ERROR("quarrow", "error in async main", log::f("error", outcome.error().report()));
        code = 1;
    }
    telemetry::shutdown();
    if (outcome.ok() && *outcome) {
        // Ended by a signal: end the way that signal ends a process.
        ::signal(**outcome, SIG_DFL);
        ::raise(**outcome);
    }
    return code;
}
