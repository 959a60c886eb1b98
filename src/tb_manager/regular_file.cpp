// Opening and reading files that must be regular files.
#include "tb_manager/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace quarrow::tb_manager {

// A descriptor below zero, the default -1 or what a move leaves behind, is never closed, so a
// moved-from UniqueFd and the one it moved into never close the same descriptor twice.
UniqueFd::~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
}

Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode) {
    // c_str() would stop at an embedded NUL and open a shorter path, so such a path is refused
    // before any system call.
    if (path.native().find('\0') != std::string::npos) return fail(Error("the path holds a NUL byte"));
    // With O_NONBLOCK the open of a FIFO or device returns without waiting, and the type checks
    // below then refuse it.
    UniqueFd fd(::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode));
    if (fd.get() < 0) return fail(system_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) < 0) return fail(system_error(errno));
    // A folder can be opened read-only, so it is caught here and gets EISDIR rather than the
    // generic message.
    if (S_ISDIR(st.st_mode)) return fail(system_error(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file"));
    // Whoever gets the descriptor (a child process among them) sees an ordinary one.
    const int status = ::fcntl(fd.get(), F_GETFL);
    // Only O_NONBLOCK is cleared; the other status flags are kept, and a failure of either fcntl
    // call returns its errno.
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) < 0) return fail(system_error(errno));
    return fd;
}

Result<FilePrefix> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes) {
    auto opened = open_regular_file(path, O_RDONLY);
    if (!opened) return fail(std::move(opened).error());
    const UniqueFd fd = std::move(opened).value();
    struct stat st {};
    // The size is taken from the same descriptor that is read, so it describes the file that was
    // actually opened.
    if (::fstat(fd.get(), &st) < 0) return fail(system_error(errno));
    FilePrefix out;
    char buf[64 * 1024];
    while (out.bytes.size() < max_bytes) {
        // Each read asks only for what is still allowed; with max_bytes 100000, the first read
        // asks for 65536 bytes and the second for 34464.
        const std::size_t want = std::min(sizeof buf, max_bytes - out.bytes.size());
        const ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            // A read cut short by a signal is retried instead of being reported as an error.
            if (errno == EINTR) continue;
            return fail(system_error(errno));
        }
        // End of file before max_bytes leaves a shorter prefix.
        if (n == 0) break;
        out.bytes.append(buf, static_cast<std::size_t>(n));
    }
    // The file may grow between fstat and the reads, so the larger count wins; if st_size is 10
    // but 15 bytes were read, size is 15.
    out.size = std::max<std::uint64_t>(static_cast<std::uint64_t>(st.st_size), out.bytes.size());
    return out;
}

Result<std::string> read_whole_file(const std::filesystem::path& path) {
    // The largest size_t as the limit means the loop stops only at end of file.
    auto read = read_file_prefix(path, std::numeric_limits<std::size_t>::max());
    if (!read) return fail(std::move(read).error());
    return std::move(read).value().bytes;
}

}  // namespace quarrow::tb_manager
