// Starting, waiting for and killing the testbench jobs' child processes.
#include "tb_manager/subprocess_output.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>

#include "json/json.hpp"
#include "runtime/select.hpp"
#include "tb_manager/regular_file.hpp"
#include "telemetry/log.hpp"

extern char** environ;

namespace quarrow::tb_manager::subprocess_output {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "quarrow::tb_manager::subprocess_output";

// posix_spawn's descriptions, destroyed on every path.
struct SpawnDescription {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnDescription() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnDescription() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnDescription(const SpawnDescription&) = delete;
    SpawnDescription& operator=(const SpawnDescription&) = delete;
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

std::string command_line_text(const std::vector<std::string>& command_line) {
    std::string out = "[";
    for (std::size_t i = 0; i < command_line.size(); ++i) {
        if (i > 0) out += ", ";
        json::append_debug_string(out, command_line[i]);
    }
    out += ']';
    return out;
}

// Describes the child: output file on 1 and 2, nothing else open beyond 0-2,
// default signal handling, an empty mask and a process group of its own.
int describe(SpawnDescription& d, int out_fd, int err_fd) {
    int rc = posix_spawn_file_actions_adddup2(&d.actions, out_fd, STDOUT_FILENO);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&d.actions, err_fd, STDERR_FILENO);
    // Every other descriptor of the server (listening sockets included) stays out
    // of the child, whether or not it was opened close-on-exec.
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&d.actions, STDERR_FILENO + 1);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&d.attr, &all);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&d.attr, &none);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&d.attr, 0);
    if (rc == 0) {
        rc = posix_spawnattr_setflags(&d.attr,
                                      POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
}

// Completes when the pidfd is readable (the child has exited) or the wait is
// cancelled; `ec` tells which. A plain async_wait would miss an exit that the
// reactor saw before the wait was queued (edge-triggered, no speculative check),
// so the descriptor is polled once right after queueing.
runtime::Task<void> exit_ready(asio::posix::stream_descriptor& pidfd, boost::system::error_code& ec) {
    auto init = [&pidfd](auto handler) {
        pidfd.async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
        pollfd p{pidfd.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, 0) > 0) pidfd.cancel();  // ready already: end the wait now
    };
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    auto op = asio::async_initiate<decltype(token), void(boost::system::error_code)>(std::move(init), token);
    co_await std::move(op);
}

ExitStatus status_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED)
        return ExitStatus{ExitStatus::Kind::Exited, static_cast<std::uint32_t>(info.si_status)};
    return ExitStatus{ExitStatus::Kind::Signaled, static_cast<std::uint32_t>(info.si_status)};
}

}  // namespace

std::string ExitStatus::text() const {
    if (kind == Kind::Signaled) {
        const char* abbrev = ::sigabbrev_np(static_cast<int>(value));
        if (abbrev) return fmt::format("signal: {} (SIG{})", value, abbrev);
        return fmt::format("signal: {}", value);
    }
    if (value & 0x80000000u) return fmt::format("exit code: 0x{:x}", value);
    return fmt::format("exit code: {}", value);
}

// One started child. Its mutex is held over every reap, so the wait, a drop and
// the kill at shutdown never reap one process twice (after a reap its pid may
// belong to another process and must not be signalled).
struct ChildProcess {
    ChildProcess(pid_t p, int fd) : pid(p), pidfd(fd) {}
    ~ChildProcess() {
        if (pidfd >= 0) ::close(pidfd);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Kills the child's group unless the child has been reaped, and reaps it.
    void kill_and_reap() noexcept;
    void mark_reaped() noexcept;
    bool is_reaped() noexcept {
        std::lock_guard lock(mutex);
        return reaped;
    }

    const pid_t pid;
    const int pidfd;  // -1 when none could be had
    std::mutex mutex;
    bool reaped = false;
};

namespace {

// The children whose exit has not been seen yet, for the kill at shutdown.
// Never destroyed: children may be dropped while the process ends.
struct LiveChildren {
    std::mutex mutex;
    std::vector<std::shared_ptr<ChildProcess>> children;
    bool closed = false;  // shut down: no more starts
};
LiveChildren& live_children() {
    static auto* live = new LiveChildren;
    return *live;
}

void forget(const ChildProcess* process) {
    auto& live = live_children();
    std::lock_guard lock(live.mutex);
    std::erase_if(live.children, [&](const auto& c) { return c.get() == process; });
}

}  // namespace

void ChildProcess::kill_and_reap() noexcept {
    {
        std::lock_guard lock(mutex);
        if (!reaped) {
            // The child is not reaped yet, so its pid, and with it the id of the
            // group it leads, cannot have been reused. Failures are ignored: the
            // child may have ended or left its group meanwhile.
            ::kill(-pid, SIGKILL);
            if (pidfd >= 0) ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
            siginfo_t info{};
            while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) < 0 && errno == EINTR) {
            }
            reaped = true;
        }
    }
    forget(this);
}

void ChildProcess::mark_reaped() noexcept {
    {
        std::lock_guard lock(mutex);
        reaped = true;
    }
    forget(this);
}

void kill_all_children() noexcept {
    std::vector<std::shared_ptr<ChildProcess>> children;
    {
        auto& live = live_children();
        std::lock_guard lock(live.mutex);
        live.closed = true;
        children.swap(live.children);
    }
    // Every group is signalled before any child is waited for.
    for (const auto& c : children) {
        std::lock_guard lock(c->mutex);
        if (!c->reaped) ::kill(-c->pid, SIGKILL);
    }
    for (const auto& c : children) c->kill_and_reap();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        if (process_) process_->kill_and_reap();
        process_ = std::move(o.process_);
    }
    return *this;
}

Child::~Child() {
    if (process_) process_->kill_and_reap();
}

pid_t Child::pid() const noexcept { return process_ ? process_->pid : -1; }

bool Child::exited() const noexcept { return process_ && process_->is_reaped(); }

Result<Child> spawn_with_output(const std::vector<std::string>& command_line,
                                const std::filesystem::path& output_file) {
    if (command_line.empty()) return fail("subprocess command must not be empty");

    // A NUL byte would cut a path or an argument short in the system calls, which
    // would then act on another file or run another command: refused instead.
    auto holds_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };

    auto parent = output_file.parent_path();
    if (!parent.empty()) {
        const std::string failed = "failed to create output directory " + parent.string();
        if (holds_nul(parent.native())) return fail(Error("the path holds a NUL byte").context(failed));
        std::error_code ec;
        std::filesystem::create_directories(parent, ec);
        if (ec) return fail(system_error(ec.value()).context(failed));
    }

    auto opened = open_regular_file(output_file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!opened)
        return fail(
            std::move(opened).error().context("failed to create output file " + output_file.string()));
    const UniqueFd out = std::move(opened).value();
    UniqueFd err(::fcntl(out.get(), F_DUPFD_CLOEXEC, 0));
    // From here on the output file exists, truncated: a failure says so by its kind.
    auto not_started = [](Error e, const std::string& text) {
        return fail(std::move(e).context(text).with_kind(ErrorKind::SpawnFailed));
    };
    if (err.get() < 0)
        return not_started(system_error(errno), "failed to duplicate output file handle for stderr");

    const std::string spawn_failed = "failed to spawn subprocess: " + command_line[0];
    SpawnDescription description;
    if (int rc = describe(description, out.get(), err.get()); rc != 0) {
        return not_started(system_error(rc), spawn_failed);
    }

    QLOG_DEBUG(kTarget, "spawning subprocess", log::f("command_line", command_line_text(command_line)),
               log::f("output_file", output_file.string()));

    for (const auto& a : command_line) {
        if (holds_nul(a)) return not_started(Error("an argument holds a NUL byte"), spawn_failed);
    }
    std::vector<char*> argv;
    argv.reserve(command_line.size() + 1);
    for (const auto& a : command_line) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The list is held over the start, so that a start and the kill at
    // shutdown never miss each other.
    auto& live = live_children();
    std::unique_lock lock(live.mutex);
    if (live.closed) return not_started(Error("the server is shutting down"), spawn_failed);
    pid_t pid = -1;
    int rc = ::posix_spawnp(&pid, argv[0], &description.actions, &description.attr, argv.data(), environ);
    if (rc != 0) return not_started(system_error(rc), spawn_failed);

    int pidfd = pidfd_open(pid);
    const int pidfd_error = errno;
    auto process = std::make_shared<ChildProcess>(pid, pidfd);
    live.children.push_back(process);
    lock.unlock();
    Child child(std::move(process));
    // Without a pidfd the child is killed with its group and reaped as it goes.
    if (pidfd < 0) return not_started(system_error(pidfd_error), spawn_failed);
    // `out` and `err` close here: the child holds its own copies.
    return child;
}

struct ChildAccess {
    static ChildProcess& process(const Child& c) { return *c.process_; }
};

runtime::Task<WaitOutcome> wait_with_cancellation(Child child, runtime::CancellationToken token) {
    if (child.pid() < 0 || child.exited()) {
        co_return WaitOutcome(std::in_place_type<Error>, Error("the child has been waited for already"));
    }
    ChildProcess& process = ChildAccess::process(child);

    // The wait watches its own copy of the pidfd, so that the child keeps its
    // descriptor for the kill whatever happens to the wait.
    int watched = ::fcntl(process.pidfd, F_DUPFD_CLOEXEC, 0);
    if (watched < 0) co_return WaitOutcome(system_error(errno));
    auto ex = co_await asio::this_coro::executor;
    asio::posix::stream_descriptor pidfd(ex, watched);

    // Takes the exit when there is one: the status, nothing yet, or the failure.
    auto try_exit = [&process]() -> std::optional<WaitOutcome> {
        siginfo_t info{};
        int r = 0;
        int e = 0;
        bool reaped_now = false;
        {
            std::unique_lock lock(process.mutex);
            // Reaped by the kill at shutdown: the status is gone with it.
            if (process.reaped) return WaitOutcome(system_error(ECHILD));
            do {
                r = ::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOHANG);
            } while (r < 0 && errno == EINTR);
            e = r < 0 ? errno : 0;
            if (r == 0 && info.si_pid == 0) return std::nullopt;
            // Reaped now, or elsewhere (ECHILD): either way the pid may belong to
            // another process from here on and must never be signalled.
            reaped_now = r == 0 || e == ECHILD;
        }
        if (reaped_now) process.mark_reaped();
        if (r < 0) return WaitOutcome(system_error(e));
        return WaitOutcome(status_of(info));
    };
    while (true) {
        bool exit_first = runtime::random_bool();
        for (int i = 0; i < 2; ++i) {
            if ((i == 0) == exit_first) {
                if (auto done = try_exit()) co_return std::move(*done);
            } else if (token.is_cancelled()) {
                co_return WaitOutcome(Cancelled{});
            }
        }
        boost::system::error_code ec;
        auto race = runtime::wait_either(exit_ready(pidfd, ec), token.cancelled());
        co_await std::move(race);
        if (ec && ec != asio::error::operation_aborted) co_return WaitOutcome(system_error(ec.value()));
    }
}

namespace {
// The shape both job kinds share: cancellation passes through, a failed wait gets
// the job's own context text, an exit is turned into the job's result by `on_exit`.
template <typename R, typename OnExit>
runtime::Task<std::variant<Result<R>, Cancelled>> wait_for_job(Child child, runtime::CancellationToken token,
                                                               const char* wait_failed, OnExit on_exit) {
    using Out = std::variant<Result<R>, Cancelled>;
    auto wait = wait_with_cancellation(std::move(child), std::move(token));
    auto outcome = co_await std::move(wait);
    if (std::holds_alternative<Cancelled>(outcome)) co_return Out(Cancelled{});
    if (auto* e = std::get_if<Error>(&outcome)) co_return Out(Result<R>(std::move(*e).context(wait_failed)));
    co_return Out(on_exit(std::get<ExitStatus>(outcome)));
}
}  // namespace

runtime::Task<std::variant<Result<void>, Cancelled>> wait_for_compile_subprocess(
    Child child, runtime::CancellationToken token) {
    return wait_for_job<void>(std::move(child), std::move(token), "failed to wait for compile subprocess",
                              [](const ExitStatus& status) -> Result<void> {
                                  if (status.success()) return {};
                                  return fail("compile command exited with status " + status.text());
                              });
}

runtime::Task<std::variant<Result<bool>, Cancelled>> wait_for_simulation_subprocess(
    Child child, runtime::CancellationToken token) {
    return wait_for_job<bool>(std::move(child), std::move(token), "failed to wait for simulation subprocess",
                              [](const ExitStatus& status) -> Result<bool> { return status.success(); });
}

}  // namespace quarrow::tb_manager::subprocess_output
