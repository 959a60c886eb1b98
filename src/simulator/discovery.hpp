// Finds running simulators through their announcement (marker) files in the
// directory "tavrin" of the temporary directory: every marker present at
// start-up gets a connection attempt of its own, running concurrently; later
// announcements reach a watch task through a bounded queue of 16 markers fed
// by the directory watcher's thread, and are connected one after another
// (each waits only for the connect itself, at most 5 seconds; the simulator's
// first message is awaited in a task of its own).
//
//   auto discovery = simulator::start_discovery(tb, simulator::marker_directory());
//   ...
//   discovery->stop();   // tests: ends the watcher thread and the watch task
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "runtime/runtime.hpp"
#include "shared/context.hpp"
#include "simulator/connect.hpp"
#include "tavrin/src/announcement.hpp"

namespace quarrow::simulator {

using tavrin::marker_directory;
using tavrin::marker_file_path;
using tavrin::parse_marker_file_name;
using tavrin::SimulatorMarker;

// A bounded queue of markers from the watcher's thread to the watch task. The
// sender blocks while it is full; closing wakes it and refuses further markers.
class MarkerQueue {
public:
    explicit MarkerQueue(std::size_t capacity = 16);

    // Blocks while `capacity` markers wait; false once the queue is closed.
    bool send_blocking(SimulatorMarker marker);
    // The next marker; nothing once closed and drained.
    runtime::Task<std::optional<SimulatorMarker>> receive();
    void close();
    std::size_t capacity() const noexcept { return capacity_; }

private:
    std::mutex mutex_;
    std::condition_variable space_;
    std::size_t capacity_;
    std::size_t queued_ = 0;
    bool closed_ = false;
    runtime::Sender<SimulatorMarker> tx_;
    runtime::Receiver<SimulatorMarker> rx_;
};

// What the directory watcher reports.
struct DirectoryEvent {
    enum class Kind { Created, Modified, Overflow };
    Kind kind = Kind::Created;
    std::filesystem::path path;  // empty for Overflow
};

// An inotify watch of one directory, read on a thread of its own. Creation,
// modification, attribute changes and files moved in are reported; a queue
// overflow is reported as Overflow. Closing a file after writing it is not
// reported: its writes were reported already, and each report queues an attempt.
class DirectoryWatcher {
public:
    using Callback = std::function<void(const DirectoryEvent&)>;

    static Result<std::unique_ptr<DirectoryWatcher>> create(Callback callback);
    ~DirectoryWatcher();
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

    // Adds the (non-recursive) watch; events are read once `start` has run.
    Result<void> watch(const std::filesystem::path& directory);
    void start();
    // Ends the thread and waits for it (not from the callback).
    void stop();

private:
    DirectoryWatcher(int inotify_fd, int wake_fd, Callback callback);
    void run();

    int inotify_fd_;
    int wake_fd_;
    Callback callback_;
    std::filesystem::path directory_;
    std::thread thread_;
};

// The markers among a directory's entries, in listing order; unreadable
// entries and other names are skipped. Fails only when the directory cannot be opened.
Result<std::vector<SimulatorMarker>> list_markers(const std::filesystem::path& directory);

// One step of a directory listing: an entry's name, an entry that could not
// be read (an error), or nothing at the end.
using NextDirectoryEntry = std::function<std::optional<Result<std::string>>()>;

// The markers among the names that `next` yields, in order. An unreadable
// entry is skipped and the listing goes on; after `kMaxUnreadableInARow`
// failures in a row the rest of the directory counts as unreadable.
inline constexpr int kMaxUnreadableInARow = 16;
std::vector<SimulatorMarker> collect_markers(const NextDirectoryEntry& next);

// The watcher's callback, on the watcher's own thread: a created or modified
// file with a marker name is queued (waiting while the queue is full); after
// an overflow every marker in the directory is queued again. Markers for a
// closed queue are dropped.
void on_marker_directory_event(const DirectoryEvent& event, MarkerQueue& queue,
                               const std::filesystem::path& directory);

// A running discovery. The process keeps it to its end; tests stop it.
class Discovery {
public:
    ~Discovery();
    // Stops the watcher's thread and ends the watch task; attempts already
    // under way go on.
    void stop();
    const std::filesystem::path& directory() const noexcept { return context_->directory; }
    bool watching() const noexcept { return watcher_ != nullptr; }
    const std::shared_ptr<ConnectContext>& context() const noexcept { return context_; }

private:
    friend std::unique_ptr<Discovery> start_discovery(shared::Context, std::filesystem::path,
                                                      std::chrono::milliseconds);
    std::shared_ptr<ConnectContext> context_;
    std::shared_ptr<MarkerQueue> queue_;
    std::unique_ptr<DirectoryWatcher> watcher_;
};

// Creates the directory when missing, starts watching it, then lists it and
// starts one connection attempt per marker found. Blocks only for these steps
// (run it on the blocking pool); failures are logged and discovery does what
// it still can.
std::unique_ptr<Discovery> start_discovery(
    shared::Context shared, std::filesystem::path directory,
    std::chrono::milliseconds connect_timeout = std::chrono::seconds(5));

// The process's discovery: `start_discovery` on the marker directory, kept
// for the life of the process. Runs on a blocking-pool thread.
void listen_for_simulators(shared::Context shared);

}  // namespace quarrow::simulator
