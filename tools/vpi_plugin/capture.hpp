// Captures the simulator's standard output: every line still reaches the
// original output, report lines also become protocol reports, and the design
// tree printed before the run is read and kept out of the output.
//
// The reader thread owns the pipe and the line buffer; the mutex guards the
// reports, the tree and the sync counter that the simulation thread reads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "design.hpp"

namespace nubra_vpi {

class OutputCapture {
public:
    // Puts a pipe in place of file descriptor 1; nothing when that fails
    // (the run then goes on with its output untouched).
    static std::unique_ptr<OutputCapture> start();
    ~OutputCapture();

    // Returns once everything written to standard output so far has been
    // read (or after `timeout`); ends the design tree at the first call.
    void sync(std::chrono::milliseconds timeout);
    std::vector<Report> take_reports();
    DesignTree tree() const;
    // Gives file descriptor 1 back and lets the reader drain the pipe.
    void stop();

private:
    OutputCapture(int read_fd, int saved_fd);
    void read_loop();
    void line(std::string_view text, std::string& forward);

    int read_fd_ = -1;
    int saved_fd_ = -1;  // the original standard output
    std::thread thread_;

    mutable std::mutex mutex_;
    std::condition_variable synced_cv_;
    std::uint64_t sync_sent_ = 0;  // simulation thread only
    std::uint64_t sync_seen_ = 0;
    bool tree_open_ = true;
    bool stopped_ = false;
    DesignTree tree_;
    std::vector<Report> reports_;
};

}  // namespace nubra_vpi
