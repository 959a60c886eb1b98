// Standard output capture of the VPI plug-in: a pipe in place of descriptor 1
// and a thread that forwards, parses and drops lines.
#include "capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

#include <fmt/format.h>

namespace nubra_vpi {

namespace {

// A line the plug-in itself writes to mark a point in the output stream.
constexpr std::string_view kSyncPrefix = "\x1fnubra-vpi-sync ";

// write may accept only part of the buffer, so this loops over the remainder. An interrupted call
// is retried; any other error drops the rest of the bytes.
void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the output is gone; the run goes on without it
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

// Standard output is flushed before descriptor 1 is replaced, so earlier buffered text still
// reaches the original output. The original is kept as a close-on-exec descriptor numbered 3 or
// higher. The pipe's write end is closed after dup2, leaving descriptor 1 as its only writer.
std::unique_ptr<OutputCapture> OutputCapture::start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    std::fflush(stdout);
    const int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (saved < 0 || ::dup2(fds[1], 1) < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        // On failure every descriptor opened here is closed again, and descriptor 1 is left as it
        // was.
        if (saved >= 0) ::close(saved);
        return nullptr;
    }
    ::close(fds[1]);
    std::unique_ptr<OutputCapture> capture(new OutputCapture(fds[0], saved));
    // The reader gets the raw pointer. It stays valid because the destructor stops and joins the
    // thread before any member goes away.
    capture->thread_ = std::thread([c = capture.get()] { c->read_loop(); });
    return capture;
}

OutputCapture::OutputCapture(int read_fd, int saved_fd) : read_fd_(read_fd), saved_fd_(saved_fd) {}

OutputCapture::~OutputCapture() {
    stop();
    if (thread_.joinable()) thread_.join();
    if (read_fd_ >= 0) ::close(read_fd_);
    if (saved_fd_ >= 0) ::close(saved_fd_);
}

// The flag makes repeated calls harmless: the destructor calls stop again after an explicit stop,
// and sync returns at once afterwards.
void OutputCapture::stop() {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    std::fflush(stdout);
    // Descriptor 1 was the pipe's last writer: the reader sees the end once
    // it has drained what is left.
    ::dup2(saved_fd_, 1);
    if (thread_.joinable()) thread_.join();
}

// Writes a numbered marker through descriptor 1 and waits for the reader to pass it. The pipe
// keeps order, so everything written before the marker has been handled by then. A waiter accepts
// any seen number at least n, so a newer marker also releases an older wait.
void OutputCapture::sync(std::chrono::milliseconds timeout) {
    std::uint64_t n = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        n = ++sync_sent_;
    }
    std::fflush(stdout);
    write_all(1, fmt::format("{}{}\n", kSyncPrefix, n));
    std::unique_lock lock(mutex_);
    synced_cv_.wait_for(lock, timeout, [&] { return sync_seen_ >= n; });
}

std::vector<Report> OutputCapture::take_reports() {
    std::lock_guard lock(mutex_);
    std::vector<Report> out;
    out.swap(reports_);
    return out;
}

DesignTree OutputCapture::tree() const {
    std::lock_guard lock(mutex_);
    return tree_;
}

void OutputCapture::line(std::string_view text, std::string& forward) {
    if (text.starts_with(kSyncPrefix)) {
        // The trailing newline stops strtoull. An unreadable number gives 0, which never raises
        // sync_seen_ but still ends the tree phase.
        std::uint64_t n = std::strtoull(std::string(text.substr(kSyncPrefix.size())).c_str(), nullptr, 10);
        {
            std::lock_guard lock(mutex_);
            tree_open_ = false;
            if (n > sync_seen_) sync_seen_ = n;
        }
        synced_cv_.notify_all();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // While the tree phase lasts, lines the design tree accepts are consumed and neither
        // forwarded nor parsed as reports.
        if (tree_open_ && tree_.add_line(text)) return;
    }
    forward.append(text);
    if (auto report = parse_report_line(text)) {
        std::lock_guard lock(mutex_);
        reports_.push_back(std::move(*report));
    }
}

// Splits the pipe's bytes into lines, newline included, and keeps any incomplete tail in pending
// for the next read. The forwarded lines of one read are written out together. At end of pipe or
// on a read error, the tail is written as it is, and sync_seen_ becomes the largest value so that
// every waiting sync returns.
void OutputCapture::read_loop() {
    std::string pending;
    std::string forward;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (;;) {
            auto end = pending.find('\n', start);
            if (end == std::string::npos) break;
            line(std::string_view(pending).substr(start, end + 1 - start), forward);
            start = end + 1;
        }
        pending.erase(0, start);
        write_all(saved_fd_, forward);
        forward.clear();
    }
    write_all(saved_fd_, pending);  // a last line without its end
    std::lock_guard lock(mutex_);
    sync_seen_ = UINT64_MAX;
    synced_cv_.notify_all();
}

}  // namespace nubra_vpi
