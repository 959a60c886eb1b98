// Child processes whose standard output and standard error go to one file: the
// compiler and simulator runs of the testbench jobs. A child is killed with its
// whole process group and reaped when its handle is dropped before its exit was
// seen, so no child outlives the job that started it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"

namespace quarrow::tb_manager::subprocess_output {

// How a child ended: its exit code, or the signal that killed it.
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    std::uint32_t value = 0;  // exit code or signal number

    bool success() const noexcept { return kind == Kind::Exited && value == 0; }
    // "exit code: 2" (a code with bit 31 set in hexadecimal: "exit code: 0xc0000005"),
    // or "signal: 9 (SIGKILL)".
    std::string text() const;
    bool operator==(const ExitStatus&) const = default;
};

struct ChildProcess;  // the process record that a Child and the live-children list share

// A started child process. Owned by one task; movable, not copyable.
class Child {
public:
    Child() = default;
    Child(Child&& o) noexcept = default;
    Child& operator=(Child&& o) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // When the exit has not been seen: kills the child's process group and reaps the child.
    ~Child();

    pid_t pid() const noexcept;
    // The child leads a process group of its own: its id is the child's pid.
    pid_t process_group() const noexcept { return pid(); }
    bool exited() const noexcept;

private:
    friend Result<Child> spawn_with_output(const std::vector<std::string>&, const std::filesystem::path&);
    friend struct ChildAccess;  // the wait, in the .cpp
    explicit Child(std::shared_ptr<ChildProcess> process) : process_(std::move(process)) {}

    std::shared_ptr<ChildProcess> process_;
};

// Kills the process group of every child whose exit has not been seen and reaps
// it, then refuses every later start ("the server is shutting down"). Called
// once the runtime has stopped, before the process exits, so that no compiler
// or simulator outlives the server, whatever its job was waiting for. Takes as
// long as the children take to die.
void kill_all_children() noexcept;

// Starts command_line[0] with the remaining elements as its arguments (no shell),
// its standard output and standard error both into `output_file` (created, or
// truncated, with its missing folders). The child inherits standard input, the
// environment and the current folder, and no other descriptor; it starts with
// default signal dispositions, an empty signal mask and a process group of its
// own. Returns as soon as the process exists. Logs "spawning subprocess" at DEBUG.
// The output file must be a regular file (or absent); it is opened without
// waiting, so a FIFO at its path is refused, never waited on.
Result<Child> spawn_with_output(const std::vector<std::string>& command_line,
                                const std::filesystem::path& output_file);

struct Cancelled {
    bool operator==(const Cancelled&) const = default;
};
// The child's exit, a failed wait (the system's error), or the token's cancellation.
using WaitOutcome = std::variant<ExitStatus, Error, Cancelled>;

// Waits for the child's exit and the token's cancellation at once; each time the
// wait wakes it looks at the two in an order that starts at a random one. The
// child is dropped on return: killed with its group when it has not exited.
runtime::Task<WaitOutcome> wait_with_cancellation(Child child, runtime::CancellationToken token);

// A compiler run: success for exit code 0, the error "compile command exited
// with status {exit status text}" otherwise, "failed to wait for compile
// subprocess" (with the system's error beneath) when the wait fails.
runtime::Task<std::variant<Result<void>, Cancelled>> wait_for_compile_subprocess(
    Child child, runtime::CancellationToken token);
// A simulator run: passed (exit code 0) or not; a non-zero code or a signal is
// no error. "failed to wait for simulation subprocess" when the wait fails.
runtime::Task<std::variant<Result<bool>, Cancelled>> wait_for_simulation_subprocess(
    Child child, runtime::CancellationToken token);

}  // namespace quarrow::tb_manager::subprocess_output
