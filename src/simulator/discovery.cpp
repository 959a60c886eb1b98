#include "simulator/discovery.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <atomic>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "telemetry/log.hpp"

namespace quarrow::simulator {

namespace {

constexpr const char* kTarget = kConnectTarget;

std::string errno_text(int error) { return std::error_code(error, std::system_category()).message(); }

// Takes markers off the queue and connects them one after another. Only the
// connect is awaited here; the wait for the simulator's first message runs in
// a task of its own, so a simulator that never speaks holds up nobody.
runtime::Task<void> watch_marker_directory(std::shared_ptr<MarkerQueue> queue,
                                           std::shared_ptr<const ConnectContext> context) {
    auto ex = runtime::Runtime::current().executor();
    while (true) {
        auto receiving = queue->receive();
        auto marker = co_await std::move(receiving);
        if (!marker) co_return;
        auto connecting = connect_simulator(context, marker->simulation_id, marker->port);
        auto connected = co_await std::move(connecting);
        if (!connected) continue;
        auto installing = install_simulator(context, std::move(*connected));
        runtime::spawn_detached(ex, std::move(installing), "simulator install");
    }
}

}  // namespace

// --- MarkerQueue -------------------------------------------------------------

MarkerQueue::MarkerQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
    auto [tx, rx] = runtime::unbounded_queue<SimulatorMarker>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
}

bool MarkerQueue::send_blocking(SimulatorMarker marker) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return closed_ || queued_ < capacity_; });
    if (closed_) return false;
    if (!tx_.send(marker).ok()) return false;
    ++queued_;
    return true;
}

runtime::Task<std::optional<SimulatorMarker>> MarkerQueue::receive() {
    auto receiving = rx_.receive();
    auto marker = co_await std::move(receiving);
    if (marker) {
        std::lock_guard lock(mutex_);
        --queued_;
        space_.notify_one();
    }
    co_return marker;
}

void MarkerQueue::close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    tx_.reset();  // the receiver drains what is queued, then gets nothing
    space_.notify_all();
}

// --- DirectoryWatcher ------------------------------------------------------------

Result<std::unique_ptr<DirectoryWatcher>> DirectoryWatcher::create(Callback callback) {
    int inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) return fail(errno_text(errno));
    int wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd < 0) {
        int error = errno;
        ::close(inotify_fd);
        return fail(errno_text(error));
    }
    return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(inotify_fd, wake_fd, std::move(callback)));
}

DirectoryWatcher::DirectoryWatcher(int inotify_fd, int wake_fd, Callback callback)
    : inotify_fd_(inotify_fd), wake_fd_(wake_fd), callback_(std::move(callback)) {}

DirectoryWatcher::~DirectoryWatcher() {
    stop();
    ::close(inotify_fd_);
    ::close(wake_fd_);
}

Result<void> DirectoryWatcher::watch(const std::filesystem::path& directory) {
    // Created and modified only (attributes and names moved in count as
    // modifications); a close after writing would queue a second attempt per write.
    constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_TO | IN_ONLYDIR;
    if (::inotify_add_watch(inotify_fd_, directory.c_str(), kMask) < 0) return fail(errno_text(errno));
    directory_ = directory;
    return {};
}

void DirectoryWatcher::start() {
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { run(); });
}

void DirectoryWatcher::stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
    thread_.join();
}

void DirectoryWatcher::run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) {
            if (fds[0].revents != 0) return;  // the descriptor failed
            continue;
        }
        ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
            offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->mask & IN_Q_OVERFLOW) {
                callback_(DirectoryEvent{DirectoryEvent::Kind::Overflow, {}});
                continue;
            }
            if (event->len == 0) continue;  // about the directory itself
            DirectoryEvent out;
            out.kind =
                (event->mask & IN_CREATE) ? DirectoryEvent::Kind::Created : DirectoryEvent::Kind::Modified;
            out.path = directory_ / event->name;
            callback_(out);
        }
    }
}

void on_marker_directory_event(const DirectoryEvent& event, MarkerQueue& queue,
                               const std::filesystem::path& directory) {
    if (event.kind == DirectoryEvent::Kind::Overflow) {
        // Events were lost: whatever is in the directory now may be new.
        auto markers = list_markers(directory);
        if (!markers.ok()) return;
        for (const SimulatorMarker& marker : *markers) {
            if (!queue.send_blocking(marker)) return;
        }
        return;
    }
    if (auto marker = parse_marker_file_name(event.path)) (void)queue.send_blocking(*marker);
}

// --- listing ----------------------------------------------------------------------

std::vector<SimulatorMarker> collect_markers(const NextDirectoryEntry& next) {
    std::vector<SimulatorMarker> markers;
    int unreadable_in_a_row = 0;
    while (auto entry = next()) {
        if (!entry->ok()) {
            // A failing read may fail again at the same place: give up on the
            // rest only after many in a row.
            if (++unreadable_in_a_row >= kMaxUnreadableInARow) break;
            continue;
        }
        unreadable_in_a_row = 0;
        if (auto marker = parse_marker_file_name(**entry)) markers.push_back(*marker);
    }
    return markers;
}

Result<std::vector<SimulatorMarker>> list_markers(const std::filesystem::path& directory) {
    // readdir rather than std::filesystem's iterator: the iterator ends the
    // listing at the first entry that cannot be read.
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return fail(errno_text(errno));
    auto markers = collect_markers([dir]() -> std::optional<Result<std::string>> {
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir);
            if (!entry) {
                if (errno == 0) return std::nullopt;
                return Result<std::string>(fail(errno_text(errno)));
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            return Result<std::string>(std::string(name));
        }
    });
    ::closedir(dir);
    return markers;
}

// --- Discovery --------------------------------------------------------------------

Discovery::~Discovery() { stop(); }

void Discovery::stop() {
    if (queue_) queue_->close();
    if (watcher_) watcher_->stop();
}

std::unique_ptr<Discovery> start_discovery(shared::Context shared, std::filesystem::path directory,
                                           std::chrono::milliseconds connect_timeout) {
    auto discovery = std::unique_ptr<Discovery>(new Discovery());
    auto context = std::make_shared<ConnectContext>();
    context->shared = std::move(shared);
    context->directory = directory;
    context->connect_timeout = connect_timeout;
    discovery->context_ = context;
    auto ex = runtime::Runtime::current().executor();

    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        QLOG_ERROR(kTarget, "could not create marker directory", log::f("path", directory.string()),
                   log::f("error", ec.message()));
    }

    auto queue = std::make_shared<MarkerQueue>(16);
    discovery->queue_ = queue;
    auto watcher = DirectoryWatcher::create([queue, directory](const DirectoryEvent& event) {
        on_marker_directory_event(event, *queue, directory);
    });
    if (!watcher.ok()) {
        QLOG_ERROR(kTarget, "failed to create directory watcher", log::f("path", directory.string()),
                   log::f("error", watcher.error().message()));
        queue->close();
    } else if (auto watching = (*watcher)->watch(directory); !watching.ok()) {
        QLOG_ERROR(kTarget, "failed to watch directory", log::f("path", directory.string()),
                   log::f("error", watching.error().message()));
        queue->close();
    } else {
        // Watching starts before the listing, so that a marker created in
        // between is reported by one or the other (or both: the attempt for
        // the second finds the id reserved or registered).
        discovery->watcher_ = std::move(watcher).value();
        discovery->watcher_->start();
        runtime::spawn_detached(ex, watch_marker_directory(queue, context), "watch marker directory");
    }

    auto markers = list_markers(directory);
    if (!markers.ok()) {
        QLOG_ERROR(kTarget, "failed to read directory", log::f("path", directory.string()),
                   log::f("error", markers.error().message()));
        return discovery;
    }
    for (const SimulatorMarker& marker : *markers) {
        runtime::spawn_detached(ex, try_connect(context, marker.simulation_id, marker.port),
                                "simulator connect");
    }
    return discovery;
}

void listen_for_simulators(shared::Context shared) {
    // Discovery has no stop: the watcher and the watch task live until the process ends.
    // Held by a global so that it stays reachable (and is not reported as leaked).
    static std::atomic<Discovery*> running{nullptr};
    auto discovery = start_discovery(std::move(shared), marker_directory());
    running.store(discovery.release());
}

}  // namespace quarrow::simulator
