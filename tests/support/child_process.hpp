// Starts a program with captured standard output and error, for tests that run
// the real server or its peers.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarrow::testing {

// A fresh directory below the system's temporary directory, removed at scope end.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quarrow-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

class ChildProcess {
public:
    // `env` entries replace or add to this process's environment; an empty optional removes one.
    ChildProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
        int out_pipe[2], err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        std::vector<std::string> argv_s{program};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);

        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv(*e);
            auto eq = kv.find('=');
            if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env) {
            if (v)
                merged[k] = *v;
            else
                merged.erase(k);
        }
        std::vector<std::string> env_s;
        for (const auto& [k, v] : merged) env_s.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);

        int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out_pipe[1]);
        ::close(err_pipe[1]);
        out_fd_ = out_pipe[0];
        err_fd_ = err_pipe[0];
        if (rc != 0) throw std::runtime_error("posix_spawn failed: " + std::string(strerror(rc)));
    }
    ~ChildProcess() {
        if (!exit_code_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        ::close(out_fd_);
        ::close(err_fd_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Reads what is available on both pipes, waiting up to `wait`.
    void pump(std::chrono::milliseconds wait) {
        pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(fds, 2, static_cast<int>(wait.count())) <= 0) return;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents & (POLLIN | POLLHUP)) {
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n > 0) (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
                if (n == 0 && i == 0) out_eof_ = true;
            }
        }
    }

    // Waits until standard output holds a whole line. Runs on after the process has
    // ended while the pipe stays open: a detached child may still write to it.
    bool wait_for_stdout_line(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (out_.find('\n') == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || out_eof_) return false;
            exited_now();
            pump(std::chrono::milliseconds(20));
        }
        return true;
    }
    bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (err_.find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pump(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The exit code (128 + signal for a signal), or empty when it did not end in time.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!exited_now()) {
            if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
            pump(std::chrono::milliseconds(20));
        }
        for (int i = 0; i < 5; ++i) pump(std::chrono::milliseconds(5));
        return exit_code_;
    }

    void terminate() { ::kill(pid_, SIGTERM); }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    bool exited_now() {
        if (exit_code_) return true;
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return true;
        }
        return false;
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::optional<int> exit_code_;
    bool out_eof_ = false;
};

// Whether the process with this id is gone, or only a zombie waiting to be reaped.
inline bool process_gone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// One living process as /proc shows it (zombies waiting for their reaper do not
// count: they run nothing).
struct LiveProcess {
    pid_t pid;
    pid_t parent;
    pid_t group;
};
inline std::vector<LiveProcess> live_processes() {
    std::vector<LiveProcess> out;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read fails the read (the stream
        // throws from underflow): it is gone, which is what is counted.
        std::string stat;
        try {
            std::ifstream in(entry.path() / "stat");
            stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::ios_base::failure&) {
            continue;
        }
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        long ppid = 0, pgrp = 0;
        rest >> state >> ppid >> pgrp;
        if (state == 'Z' || state == 'X') continue;
        out.push_back(
            {static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid), static_cast<pid_t>(pgrp)});
    }
    return out;
}

// Processes of group `pgid` that are still alive.
inline int live_members(pid_t pgid) {
    int n = 0;
    for (const auto& p : live_processes()) n += p.group == pgid;
    return n;
}

inline bool group_gone_within(pid_t pgid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (live_members(pgid) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return live_members(pgid) == 0;
}

// The process groups of the living descendants of `root`, other than root's own.
inline std::set<pid_t> descendant_groups(pid_t root) {
    const auto processes = live_processes();
    std::set<pid_t> below{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& p : processes) {
            if (below.count(p.parent) && below.insert(p.pid).second) grew = true;
        }
    }
    std::set<pid_t> groups;
    const pid_t own = ::getpgid(root);
    for (const auto& p : processes) {
        if (p.pid != root && below.count(p.pid) && p.group != own) groups.insert(p.group);
    }
    return groups;
}

// QUARROW_SERVER_BINARY, when set, names another build's server, so that a
// benchmark can measure two builds side by side with the same client.
inline std::string quarrow_binary() {
    if (const char* other = std::getenv("QUARROW_SERVER_BINARY"); other && *other) return other;
    return std::string(QUARROW_BINARY_DIR) + "/quarrow";
}
inline std::string simulator_peer_binary() {
    return std::string(QUARROW_BINARY_DIR) + "/tools/simulator_peer/simulator_peer";
}
inline std::string frontend_client_binary() {
    return std::string(QUARROW_BINARY_DIR) + "/tools/frontend_client/frontend_client";
}

// Whether something listens on the loopback port. Probes by binding, not
// connecting: a connection would count as a client of the server and hold off
// its idle shutdown.
inline bool port_open(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return !free;
}

inline bool wait_port_closed(std::uint16_t port, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (port_open(port)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Starts the real server with a temporary directory, idle time and log filter of
// its own, and waits for its address line. A server of another test still on the
// fixed ports is waited out. Empty, with the reason in `why`, when no server of
// ours came up. `extra_env` adds to (or overrides) the server's environment.
inline std::unique_ptr<ChildProcess> start_own_server(
    const TempDir& tmp, const std::string& idle, const std::string& log_filter, std::string& why,
    const std::map<std::string, std::optional<std::string>>& extra_env = {}) {
    using namespace std::chrono_literals;
    for (int attempt = 0;; ++attempt) {
        std::map<std::string, std::optional<std::string>> env{{"TMPDIR", tmp.path().string()},
                                                              {"NUBRA_QUARROW_IDLE_TIME", idle},
                                                              {"NUBRA_QUARROW_LOG_LEVEL", log_filter},
                                                              {"NUBRA_QUARROW_LOG_OTLP", std::nullopt},
                                                              {"NO_COLOR", "1"}};
        for (const auto& [k, v] : extra_env) env[k] = v;
        auto server = std::make_unique<ChildProcess>(quarrow_binary(), std::vector<std::string>{}, env);
        bool line = server->wait_for_stdout_line(20s);
        // The same line comes from a server that found another instance and left.
        bool ours =
            line && server->err().find("another quarrow instance is already open") == std::string::npos;
        if (ours) return server;
        if (attempt >= 5) {
            why = "the ports stay taken\n" + server->err();
            return nullptr;
        }
        server->wait(5s);
        if (!wait_port_closed(15108, 30s) || !wait_port_closed(15109, 30s)) {
            why = "the ports stay taken";
            return nullptr;
        }
    }
}

}  // namespace quarrow::testing
