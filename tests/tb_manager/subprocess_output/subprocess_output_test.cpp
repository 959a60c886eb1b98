// Child processes with captured output: exit texts, both streams in one file,
// the failures of starting, cancellation that leaves no process behind, and a
// clean start (no inherited descriptor, default signals, own process group).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/join.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "tb_manager/subprocess_output.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace rt = quarrow::runtime;
namespace sp = quarrow::tb_manager::subprocess_output;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using quarrow::testing::group_gone_within;
using quarrow::testing::live_members;

class SubprocessTest : public ::testing::Test {
protected:
    void SetUp() override {
        runtime_ = std::move(rt::Runtime::build(2)).take();
        dir_ = fs::temp_directory_path() / ("quarrow-subprocess-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        runtime_.reset();
        fs::remove_all(dir_);
    }
    static Lines sh(const std::string& script) { return {"/bin/sh", "-c", script}; }
    sp::Child spawn(const Lines& cmd, const fs::path& out) {
        auto child = sp::spawn_with_output(cmd, out);
        if (!child.ok()) ADD_FAILURE() << child.error().report();
        return std::move(child).take();
    }
    sp::WaitOutcome wait(sp::Child child, rt::CancellationToken token = {}) {
        return runtime_->block_on(sp::wait_with_cancellation(std::move(child), std::move(token)));
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::unique_ptr<rt::Runtime> runtime_;
    fs::path dir_;
};

std::string proc_status_field(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            auto v = line.substr(key.size() + 1);
            return v.substr(v.find_first_not_of(" \t"));
        }
    }
    return "<absent>";
}

TEST(ExitStatusText, CodesAndSignals) {
    using K = sp::ExitStatus::Kind;
    const std::pair<sp::ExitStatus, std::string> cases[] = {
        {{K::Exited, 0}, "exit code: 0"},
        {{K::Exited, 2}, "exit code: 2"},
        {{K::Exited, 255}, "exit code: 255"},
        {{K::Exited, 3221225477u}, "exit code: 0xc0000005"},
        {{K::Signaled, 9}, "signal: 9 (SIGKILL)"},
        {{K::Signaled, 15}, "signal: 15 (SIGTERM)"},
        {{K::Signaled, 11}, "signal: 11 (SIGSEGV)"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(status.text(), text);
    EXPECT_TRUE((sp::ExitStatus{K::Exited, 0}.success()));
    EXPECT_FALSE((sp::ExitStatus{K::Exited, 1}.success()));
    EXPECT_FALSE((sp::ExitStatus{K::Signaled, 9}.success()));
}

// How each script ends, as the generic wait, the compile instance and the
// simulation instance report it.
TEST_F(SubprocessTest, ExitsAndSignalsAsEachWaitReportsThem) {
    using K = sp::ExitStatus::Kind;
    struct Case {
        std::string script;
        sp::ExitStatus status;
        std::string compile_error;  // empty: success
        bool passed;
    };
    const Case cases[] = {
        {"exit 0", {K::Exited, 0}, "", true},
        {"exit 1", {K::Exited, 1}, "compile command exited with status exit code: 1", false},
        {"exit 3", {K::Exited, 3}, "compile command exited with status exit code: 3", false},
        {"kill -TERM $$",
         {K::Signaled, 15},
         "compile command exited with status signal: 15 (SIGTERM)",
         false},
        {"kill -KILL $$", {K::Signaled, 9}, "compile command exited with status signal: 9 (SIGKILL)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        auto out = dir_ / "out.txt";
        auto outcome = wait(spawn(sh(c.script), out));
        ASSERT_TRUE(std::holds_alternative<sp::ExitStatus>(outcome));
        EXPECT_EQ(std::get<sp::ExitStatus>(outcome), c.status);

        auto compiled = runtime_->block_on(sp::wait_for_compile_subprocess(spawn(sh(c.script), out), {}));
        ASSERT_EQ(compiled.index(), 0u);
        const auto& r = std::get<0>(compiled);
        if (c.compile_error.empty()) {
            EXPECT_TRUE(r.ok());
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().message(), c.compile_error);
            EXPECT_EQ(r.error().chain().size(), 1u);
        }

        auto simulated = runtime_->block_on(sp::wait_for_simulation_subprocess(spawn(sh(c.script), out), {}));
        ASSERT_EQ(simulated.index(), 0u);
        ASSERT_TRUE(std::get<0>(simulated).ok());
        EXPECT_EQ(*std::get<0>(simulated), c.passed);
    }
}

// A child that someone else reaped cannot be waited for: each job's text, with
// the system's error beneath.
TEST_F(SubprocessTest, AFailedWaitCarriesTheJobsTextAndTheCause) {
    const std::pair<bool, std::string> cases[] = {
        {true, "failed to wait for compile subprocess"},
        {false, "failed to wait for simulation subprocess"},
    };
    for (const auto& [compile, text] : cases) {
        auto child = spawn(sh("exit 0"), dir_ / "out.txt");
        int status = 0;
        ASSERT_EQ(::waitpid(child.pid(), &status, 0), child.pid());
        quarrow::Error error;
        if (compile) {
            auto r = runtime_->block_on(sp::wait_for_compile_subprocess(std::move(child), {}));
            ASSERT_EQ(r.index(), 0u);
            ASSERT_FALSE(std::get<0>(r).ok());
            error = std::get<0>(r).error();
        } else {
            auto r = runtime_->block_on(sp::wait_for_simulation_subprocess(std::move(child), {}));
            ASSERT_EQ(r.index(), 0u);
            ASSERT_FALSE(std::get<0>(r).ok());
            error = std::get<0>(r).error();
        }
        EXPECT_EQ(error.message(), text);
        ASSERT_EQ(error.chain().size(), 2u);
        EXPECT_EQ(error.chain()[1], quarrow::system_error(ECHILD).message());
    }
}

TEST_F(SubprocessTest, BothStreamsLandInOneTruncatedFileInWriteOrder) {
    auto out = dir_ / "a" / "b" / "c" / "out.txt";  // three missing folders
    fs::create_directories(out.parent_path());
    {
        std::ofstream old(out);
        old << std::string(10000, 'x');  // longer than what the child writes
    }
    auto outcome = wait(spawn(sh("echo out1; echo err1 >&2; echo out2; echo err2 >&2"), out));
    ASSERT_TRUE(std::holds_alternative<sp::ExitStatus>(outcome));
    EXPECT_EQ(read(out), "out1\nerr1\nout2\nerr2\n");

    auto deep = dir_ / "x" / "y" / "z" / "out.txt";
    auto again = wait(spawn(sh("echo hi"), deep));
    ASSERT_TRUE(std::holds_alternative<sp::ExitStatus>(again));
    EXPECT_EQ(read(deep), "hi\n");
}

// With the server's own standard output closed the file would open as 1; both
// streams must still reach it.
TEST_F(SubprocessTest, OutputReachesTheFileWhenTheServersStdoutIsClosed) {
    auto out = dir_ / "out.txt";
    std::fflush(stdout);
    int saved = ::dup(STDOUT_FILENO);
    ASSERT_GE(saved, 0);
    ::close(STDOUT_FILENO);
    // Nothing may print until stdout is back; the child and its pidfd are gone
    // by then, so restoring fd 1 clobbers nothing of theirs.
    bool started = false, exited = false;
    {
        auto child = sp::spawn_with_output(sh("echo out; echo err >&2"), out);
        started = child.ok();
        if (started) exited = std::holds_alternative<sp::ExitStatus>(wait(std::move(child).take()));
    }
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    ASSERT_TRUE(started);
    ASSERT_TRUE(exited);
    EXPECT_EQ(read(out), "out\nerr\n");
}

// A one-element command line runs the program with no argument; arguments are
// passed as they are, with no shell in between.
TEST_F(SubprocessTest, ArgumentsArePassedVerbatim) {
    auto script = dir_ / "count.sh";
    {
        std::ofstream s(script);
        s << "#!/bin/sh\necho \"$#\"\nfor a in \"$@\"; do echo \"[$a]\"; done\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    auto out = dir_ / "out.txt";
    ASSERT_TRUE(std::holds_alternative<sp::ExitStatus>(wait(spawn({script.string()}, out))));
    EXPECT_EQ(read(out), "0\n");
    ASSERT_TRUE(
        std::holds_alternative<sp::ExitStatus>(wait(spawn({script.string(), "a b", "$HOME", ""}, out))));
    EXPECT_EQ(read(out), "3\n[a b]\n[$HOME]\n[]\n");
}

TEST_F(SubprocessTest, StartFailuresNameTheirStepAndLeaveWhatTheyMade) {
    // Empty command line: nothing is created.
    auto untouched = dir_ / "never" / "out.txt";
    auto empty = sp::spawn_with_output({}, untouched);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().message(), "subprocess command must not be empty");
    EXPECT_EQ(empty.error().chain().size(), 1u);
    EXPECT_EQ(empty.error().kind(), quarrow::ErrorKind::Other);
    EXPECT_FALSE(fs::exists(dir_ / "never"));

    // A program that cannot be started: an empty output file stays.
    auto out = dir_ / "missing" / "out.txt";
    auto missing = sp::spawn_with_output({"/nonexistent/compiler", "-a"}, out);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "failed to spawn subprocess: /nonexistent/compiler");
    ASSERT_EQ(missing.error().chain().size(), 2u);
    EXPECT_EQ(missing.error().chain()[1], quarrow::system_error(ENOENT).message());
    EXPECT_EQ(missing.error().kind(), quarrow::ErrorKind::SpawnFailed);  // the output file was made
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(fs::file_size(out), 0u);

    // The output folder's place is taken by a file.
    auto blocker = dir_ / "blocker";
    std::ofstream(blocker) << "x";
    auto no_dir = sp::spawn_with_output(sh("true"), blocker / "sub" / "out.txt");
    ASSERT_FALSE(no_dir.ok());
    EXPECT_EQ(no_dir.error().message(), "failed to create output directory " + (blocker / "sub").string());
    ASSERT_EQ(no_dir.error().chain().size(), 2u);
    EXPECT_EQ(no_dir.error().chain()[1], quarrow::system_error(ENOTDIR).message());
    EXPECT_EQ(no_dir.error().kind(), quarrow::ErrorKind::Other);

    // The output file's place is taken by a folder.
    auto folder = dir_ / "folder";
    fs::create_directories(folder);
    auto no_file = sp::spawn_with_output(sh("true"), folder);
    ASSERT_FALSE(no_file.ok());
    EXPECT_EQ(no_file.error().message(), "failed to create output file " + folder.string());
    ASSERT_EQ(no_file.error().chain().size(), 2u);
    EXPECT_EQ(no_file.error().chain()[1], quarrow::system_error(EISDIR).message());
    EXPECT_EQ(no_file.error().kind(), quarrow::ErrorKind::Other);

    // A NUL byte would cut a path or an argument short, so that another folder or
    // file would be made, or another command run: each is refused at its step.
    using namespace std::string_literals;
    struct NulCase {
        std::vector<std::string> command_line;
        fs::path output_file;
        std::string message;
        std::string cause;
        fs::path must_not_exist;  // what the cut-short text would have named
        quarrow::ErrorKind kind;  // SpawnFailed once the output file has been made
    };
    const NulCase nul_cases[] = {
        {sh("true"), dir_ / ("nul\0dir"s) / "out.txt",
         "failed to create output directory " + (dir_ / "nul\0dir"s).string(), "the path holds a NUL byte",
         dir_ / "nul", quarrow::ErrorKind::Other},
        {sh("true"), dir_ / ("out\0.txt"s), "failed to create output file " + (dir_ / "out\0.txt"s).string(),
         "the path holds a NUL byte", dir_ / "out", quarrow::ErrorKind::Other},
        {{"/bin/sh", "-c", "touch "s + (dir_ / "ran").string() + "\0 never"s},
         dir_ / "nul_arg.txt",
         "failed to spawn subprocess: /bin/sh",
         "an argument holds a NUL byte",
         dir_ / "ran",
         quarrow::ErrorKind::SpawnFailed},
    };
    for (const auto& c : nul_cases) {
        auto r = sp::spawn_with_output(c.command_line, c.output_file);
        ASSERT_FALSE(r.ok()) << c.message;
        EXPECT_EQ(r.error().chain(), (std::vector<std::string>{c.message, c.cause}));
        EXPECT_EQ(r.error().kind(), c.kind) << c.message;
        EXPECT_FALSE(fs::exists(c.must_not_exist)) << c.must_not_exist;
    }
    // The output file of a refused command line was made before the refusal, empty.
    ASSERT_TRUE(fs::exists(dir_ / "nul_arg.txt"));
    EXPECT_EQ(fs::file_size(dir_ / "nul_arg.txt"), 0u);
}

// Only a regular file (or none yet) takes the output: a FIFO or a device at the
// path is refused at once, without waiting for a peer of the FIFO and without
// starting the child.
TEST_F(SubprocessTest, AnOutputPathThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path ran = dir_ / "ran";
    const Lines touch = {"/usr/bin/touch", ran.string()};

    auto refused = [&](const fs::path& out, const std::string& cause) {
        auto r = sp::spawn_with_output(touch, out);
        ASSERT_FALSE(r.ok()) << out;
        EXPECT_EQ(r.error().chain(),
                  (std::vector<std::string>{"failed to create output file " + out.string(), cause}));
    };
    {
        // A reader is there: the open itself would not wait.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(reader, 0);
        refused(fifo, "not a regular file");
        ::close(reader);
    }
    refused("/dev/null", "not a regular file");

    // No reader: a blocking open would wait for one for ever.
    auto pending = std::async(std::launch::async, [&] { return sp::spawn_with_output(touch, fifo); });
    if (pending.wait_for(5s) != std::future_status::ready) {
        const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ADD_FAILURE() << "the start waited for a reader of the FIFO";
        pending.wait();
        ::close(unblock);
    } else {
        auto r = pending.get();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().chain(),
                  (std::vector<std::string>{"failed to create output file " + fifo.string(),
                                            quarrow::system_error(ENXIO).message()}));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(fs::exists(ran)) << "a refused start ran its command";
}

// At shutdown every child whose exit was not seen is killed with its group and
// reaped, and no child starts any more. Runs in a process of its own, since the
// refusal of later starts lasts for the process's life.
TEST_F(SubprocessTest, KillingAllChildrenAtShutdownLeavesNoProcessAndRefusesNewStarts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto shut_down = [this] {
        std::vector<sp::Child> children;
        for (int i = 0; i < 3; ++i) children.push_back(spawn(sh("sleep 30 & sleep 30"), dir_ / "out.txt"));
        std::vector<pid_t> groups;
        for (const auto& c : children) groups.push_back(c.process_group());
        for (pid_t g : groups) {
            for (int i = 0; i < 500 && live_members(g) < 3; ++i) std::this_thread::sleep_for(10ms);
            if (live_members(g) != 3) std::_Exit(2);
        }
        sp::kill_all_children();
        // Each leader is reaped before the call returns; a member it started
        // itself dies of its SIGKILL as soon as the kernel schedules it.
        for (pid_t g : groups) {
            if (!quarrow::testing::group_gone_within(g, 5s)) std::_Exit(3);
        }
        // Reaped: no zombie of the children is left either.
        for (const auto& c : children) {
            if (fs::exists("/proc/" + std::to_string(c.pid()))) std::_Exit(4);
        }
        auto late = sp::spawn_with_output(sh("true"), dir_ / "late.txt");
        if (late.ok() ||
            late.error().chain() != std::vector<std::string>{"failed to spawn subprocess: /bin/sh",
                                                             "the server is shutting down"}) {
            std::_Exit(5);
        }
        children.clear();  // dropping them now signals nothing
        std::_Exit(0);
    };
    EXPECT_EXIT(shut_down(), ::testing::ExitedWithCode(0), "");
}

// The child sees only 0-2 even when the server holds descriptors that are not
// close-on-exec (a listening socket, a plain file); it starts with default signal
// handling and an empty mask, and leads a process group of its own.
TEST_F(SubprocessTest, ChildStartsCleanInItsOwnProcessGroup) {
    int plain = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(plain, 3);
    ASSERT_GE(sock, 3);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction old_term {};
    ::sigaction(SIGTERM, &ignore, &old_term);
    sigset_t block, old_mask;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    ::pthread_sigmask(SIG_BLOCK, &block, &old_mask);

    auto child = spawn({"/bin/sleep", "30"}, dir_ / "out.txt");

    ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    ::sigaction(SIGTERM, &old_term, nullptr);
    ::close(plain);
    ::close(sock);

    // Right after exec the dynamic loader and the locale set-up open and close
    // files of their own, so the set is read until it settles; an inherited
    // descriptor would never go away.
    const std::set<std::string> standard{"0", "1", "2"};
    std::set<std::string> fds;
    for (auto deadline = std::chrono::steady_clock::now() + 5s;;) {
        fds.clear();
        for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(child.pid()) + "/fd")) {
            fds.insert(e.path().filename().string());
        }
        if (fds == standard || std::chrono::steady_clock::now() > deadline) break;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fds, standard);
    EXPECT_EQ(::getpgid(child.pid()), child.pid());
    EXPECT_EQ(child.process_group(), child.pid());
    // The C library keeps its two internal signals (32 and 33) ignored in the
    // child; no other signal is ignored or blocked.
    constexpr unsigned long long kLibcInternal = (1ull << 31) | (1ull << 32);
    auto mask = [&](const char* key) {
        return std::stoull(proc_status_field(child.pid(), key), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn") & ~kLibcInternal, 0u);
    EXPECT_EQ(mask("SigBlk"), 0u);
}

// Cancelling while the child runs ends the wait as cancelled, and the child's
// whole group (here a background grandchild too) is gone afterwards. The file
// keeps what was written before.
TEST_F(SubprocessTest, CancelledWaitLeavesNoProcessOfTheGroup) {
    auto out = dir_ / "out.txt";
    auto child = spawn(sh("echo started; sleep 30 & sleep 30; wait"), out);
    pid_t pgid = child.process_group();
    for (int i = 0; i < 500 && live_members(pgid) < 3; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(live_members(pgid), 3);  // sh and its two sleeps

    rt::CancellationToken workspace;
    auto job = workspace.child();
    std::thread canceller([workspace] {
        std::this_thread::sleep_for(50ms);
        workspace.cancel();
    });
    auto outcome = runtime_->block_on(sp::wait_for_simulation_subprocess(std::move(child), job));
    canceller.join();
    EXPECT_EQ(outcome.index(), 1u);  // cancelled
    EXPECT_TRUE(group_gone_within(pgid, 5s));
    EXPECT_EQ(read(out), "started\n");
}

TEST_F(SubprocessTest, DroppingAChildKillsItsGroupUnlessItsExitWasSeen) {
    pid_t pgid;
    {
        auto child = spawn(sh("sleep 30 & sleep 30"), dir_ / "out.txt");
        pgid = child.process_group();
        for (int i = 0; i < 500 && live_members(pgid) < 3; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(live_members(pgid), 3);
    }
    EXPECT_TRUE(group_gone_within(pgid, 5s));

    // Aborting the task that waits drops the child the same way.
    auto child = spawn(sh("sleep 30"), dir_ / "out2.txt");
    pid_t pgid2 = child.process_group();
    auto h = rt::spawn_joinable(runtime_->executor(), sp::wait_with_cancellation(std::move(child), {}));
    std::this_thread::sleep_for(50ms);
    h.abort();
    EXPECT_TRUE(runtime_->block_on(h.join()).is_aborted());
    EXPECT_TRUE(group_gone_within(pgid2, 5s));

    // Once the exit has been seen, dropping the child touches nothing: what the
    // child left running in its group stays (and is ended here by hand).
    auto leaver = spawn(sh("sleep 30 & exit 0"), dir_ / "out3.txt");
    pid_t pgid3 = leaver.process_group();
    auto outcome = wait(std::move(leaver));
    ASSERT_TRUE(std::holds_alternative<sp::ExitStatus>(outcome));
    EXPECT_EQ(live_members(pgid3), 1);
    ::kill(-pgid3, SIGKILL);
    EXPECT_TRUE(group_gone_within(pgid3, 5s));
}

// With the exit and the cancellation both there before the wait looks, either
// may win, each about half the time.
TEST_F(SubprocessTest, ExitAndCancellationReadyTogetherWinAtRandom) {
    int exits = 0, cancels = 0;
    for (int i = 0; i < 40; ++i) {
        auto child = spawn(sh("exit 5"), dir_ / "out.txt");
        pid_t pid = child.pid();
        // Wait until the child is a zombie: its exit is there to be seen.
        for (int n = 0; n < 500 && proc_status_field(pid, "State").rfind("Z", 0) != 0; ++n) {
            std::this_thread::sleep_for(2ms);
        }
        rt::CancellationToken token;
        token.cancel();
        auto outcome = wait(std::move(child), token);
        if (std::holds_alternative<sp::ExitStatus>(outcome)) {
            EXPECT_EQ(std::get<sp::ExitStatus>(outcome).text(), "exit code: 5");
            ++exits;
        } else {
            EXPECT_TRUE(std::holds_alternative<sp::Cancelled>(outcome));
            ++cancels;
        }
    }
    EXPECT_GT(exits, 0);
    EXPECT_GT(cancels, 0);
}

// Short children waited for from many tasks at once: an exit that comes while a
// wait is being set up must still end that wait.
TEST_F(SubprocessTest, ManyShortChildrenWaitedAtOnceAllEnd) {
    auto runtime = std::move(rt::Runtime::build(4)).take();
    constexpr int kChildren = 150;
    std::atomic<int> exited{0};
    for (int i = 0; i < kChildren; ++i) {
        auto child = spawn({"/bin/true"}, dir_ / ("out" + std::to_string(i % 8) + ".txt"));
        rt::spawn_detached(runtime->executor(),
                           [](sp::Child child, std::atomic<int>& exited) -> rt::Task<void> {
                               auto wait = sp::wait_with_cancellation(std::move(child), {});
                               auto outcome = co_await std::move(wait);
                               if (std::holds_alternative<sp::ExitStatus>(outcome) &&
                                   std::get<sp::ExitStatus>(outcome).success()) {
                                   ++exited;
                               }
                           }(std::move(child), exited));
    }
    for (int n = 0; n < 3000 && exited.load() < kChildren; ++n) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(exited.load(), kChildren);
}

TEST_F(SubprocessTest, LogsTheCommandLineAtDebug) {
    auto* capture = quarrow::testing::install_capture("quarrow::tb_manager::subprocess_output=debug");
    auto out = dir_ / "out.txt";
    ASSERT_TRUE(
        std::holds_alternative<sp::ExitStatus>(wait(spawn({"/bin/sh", "-c", "echo \"a\\b\"\tx"}, out))));
    auto records = capture->take();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, quarrow::log::Level::Debug);
    EXPECT_EQ(records[0].target, "quarrow::tb_manager::subprocess_output");
    EXPECT_EQ(records[0].message, "spawning subprocess");
    EXPECT_EQ(records[0].field("command_line"), R"(["/bin/sh", "-c", "echo \"a\\b\"\tx"])");
    EXPECT_EQ(records[0].field("output_file"), out.string());
    // A start that fails before the log line writes none.
    (void)sp::spawn_with_output({}, out);
    EXPECT_TRUE(capture->take().empty());
}

}  // namespace
