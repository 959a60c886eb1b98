// Files at paths that requests and tools name (configurations, compiler and
// simulator output files): opened without blocking and used only when they are
// regular files, so that a FIFO, a device or a folder at such a path is refused
// at once instead of holding a worker thread or being read without end.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

#include "common/error.hpp"

namespace quarrow::tb_manager {

// A descriptor closed when it goes out of scope.
class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&&) = delete;
    ~UniqueFd();
    int get() const noexcept { return fd_; }

private:
    int fd_;
};

// Opens `path` with `flags` (and `mode` when it creates the file), close-on-exec,
// never as a controlling terminal and without waiting (a FIFO without a peer
// fails at once), then refuses anything but a regular file: a folder with the
// system's EISDIR error, anything else with "not a regular file". A path with a
// NUL byte, which the system would cut short, is refused with "the path holds a
// NUL byte". The returned descriptor is in blocking mode.
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// The first bytes of a regular file, and the file's whole size as it was seen.
struct FilePrefix {
    std::string bytes;       // at most the requested number
    std::uint64_t size = 0;  // at least bytes.size()
};

// Reads at most `max_bytes` from the start of a regular file (see open_regular_file).
Result<FilePrefix> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

// The whole bytes of a regular file, unchanged.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace quarrow::tb_manager
