// Discovery's parts without a simulator: marker file names, the bounded marker
// queue, the directory watcher and the removal of stale marker files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"
#include "simulation/test_support.hpp"
#include "simulator/connect.hpp"
#include "simulator/discovery.hpp"
#include "support/child_process.hpp"

namespace quarrow::simulator {
namespace {

using namespace std::chrono_literals;
using simulation::testing::LogCapture;

void touch(const std::filesystem::path& path) { std::ofstream(path).put('\n'); }

// Checks each name against `parse_marker_file_name`. A leading directory is ignored and the port
// may carry a sign or leading zeros. The id must be exactly 14 hex digits of either case, between
// 1 and 2^53 - 1, and the extension must be lowercase. The largest accepted case is 65535 with
// 0x1fffffffffffff, and one past either limit is rejected.
TEST(MarkerFileName, ParsesExactlyTheAnnouncedForm) {
    struct Case {
        std::string name;
        std::optional<SimulatorMarker> expected;
    };
    const std::vector<Case> cases = {
        {"50123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"/tmp/tavrin/50123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"+50123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"050123-00000000000001.server", SimulatorMarker{50123, 1}},
        {"0-00000000000001.server", SimulatorMarker{0, 1}},
        {"65535-1fffffffffffff.server", SimulatorMarker{65535, 9007199254740991ULL}},
        {"1-000000000000AB.server", SimulatorMarker{1, 0xab}},  // either case
        {"1-+0000000000001.server", SimulatorMarker{1, 1}},     // a sign inside the 14 bytes
        {"50123-00000000000001.SERVER", std::nullopt},
        {"50123-0000000000001.server", std::nullopt},    // 13 digits
        {"50123-000000000000001.server", std::nullopt},  // 15 digits
        {"65536-00000000000001.server", std::nullopt},
        {"-00000000000001.server", std::nullopt},
        {"+-00000000000001.server", std::nullopt},
        {"50123-00000000000000.server", std::nullopt},  // id 0
        {"50123-20000000000000.server", std::nullopt},  // above 2^53 - 1
        {"1-2-00000000000001.server", std::nullopt},    // only the first hyphen counts
        {"50123_00000000000001.server", std::nullopt},
        {"5012a-00000000000001.server", std::nullopt},
        {"50123-0000000000000g.server", std::nullopt},
        {"50123-00000000000001.server.tmp", std::nullopt},
        {".server", std::nullopt},
        {"", std::nullopt},
        {"/tmp/tavrin/", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_marker_file_name(c.name), c.expected) << c.name;
    }
    // Going the other way, the id is padded to 14 hex digits and the port is written without a
    // sign: port 50123 with id 1 becomes the first name the parser accepts above.
    EXPECT_EQ(tavrin::marker_file_name(50123, 1), "50123-00000000000001.server");
}

// The ports of the markers received, in order, until the queue ends or
// `limit` markers came.
runtime::Task<std::vector<std::uint16_t>> received_ports(std::shared_ptr<MarkerQueue> q,
                                                         std::size_t limit = SIZE_MAX) {
    std::vector<std::uint16_t> ports;
    // The limit matters when the queue stays open, as in the first queue test: without it the loop
    // would wait forever after the last marker. An empty result from `receive` means the queue is
    // closed and drained.
    while (ports.size() < limit) {
        auto receiving = q->receive();
        auto next = co_await std::move(receiving);
        if (!next) break;
        ports.push_back(next->port);
    }
    co_return ports;
}

// Sixteen markers fill a queue of capacity 16, so a seventeenth `send_blocking` on another thread
// must wait. Receiving frees room, which lets it finish, and the ports then come out in the order
// they were sent, 0 to 16.
TEST(MarkerQueue, TheSenderWaitsWhileSixteenMarkersAreQueued) {
    auto runtime = runtime::Runtime::build(2).value();
    auto queue = std::make_shared<MarkerQueue>(16);
    for (std::uint16_t i = 0; i < 16; ++i) ASSERT_TRUE(queue->send_blocking(SimulatorMarker{i, 1}));

    std::atomic<bool> sent{false};
    // `sent` is atomic because the sender thread writes it while the test thread reads it.
    std::thread sender([&] { sent = queue->send_blocking(SimulatorMarker{16, 1}); });
    // The sleep only gives the sender time to block; it proves nothing if the sender is slow, but
    // a sender that wrongly went through would be caught.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(sent) << "the 17th marker waits for room";

    // This asks for exactly 17 markers because the queue is never closed, so the receive loop has
    // no other end.
    auto order = runtime->block_on(received_ports(queue, 17));
    sender.join();
    EXPECT_TRUE(sent);
    ASSERT_EQ(order.size(), 17u);
    for (std::uint16_t i = 0; i < 17; ++i) EXPECT_EQ(order[i], i);
    runtime->shutdown();
}

// With capacity 1 and one marker queued, the second sender blocks. `close` wakes it with false and
// drops its marker, yet the marker already queued is still delivered.
TEST(MarkerQueue, ClosingWakesABlockedSenderAndDrainsTheRest) {
    auto runtime = runtime::Runtime::build(2).value();
    auto queue = std::make_shared<MarkerQueue>(1);
    ASSERT_TRUE(queue->send_blocking(SimulatorMarker{1, 1}));
    auto blocked = std::async(std::launch::async, [&] {
        return queue->send_blocking(SimulatorMarker{2, 1});
    });
    std::this_thread::sleep_for(50ms);
    queue->close();
    // The two-second bound keeps a sender that was never woken from hanging the test.
    EXPECT_EQ(blocked.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(blocked.get());
    auto got = runtime->block_on(received_ports(queue));
    EXPECT_EQ(got, std::vector<std::uint16_t>{1});
    runtime->shutdown();
}

// Closing first lets the receive loop stop once the queued markers are out. After `drain` the
// queue stays closed, which the end of the directory-event test relies on.
std::vector<SimulatorMarker> drain(runtime::Runtime& rt, const std::shared_ptr<MarkerQueue>& queue) {
    queue->close();
    return rt.block_on([](std::shared_ptr<MarkerQueue> q) -> runtime::Task<std::vector<SimulatorMarker>> {
        std::vector<SimulatorMarker> out;
        while (true) {
            auto receiving = q->receive();
            auto next = co_await std::move(receiving);
            if (!next) break;
            out.push_back(*next);
        }
        co_return out;
    }(queue));
}

// Each `Created` or `Modified` event whose name parses queues a marker, so the same file reported
// twice yields two markers, and `readme.txt` yields none. `Overflow` rescans the directory
// instead. That finds only the two files that really exist, since the `12-…` file was only named
// in events and never written.
TEST(MarkerDirectoryEvent, QueuesMarkerNamesAndRescansAfterAnOverflow) {
    auto runtime = runtime::Runtime::build(2).value();
    testing::TempDir dir;
    touch(dir.path() / "10-00000000000001.server");
    touch(dir.path() / "11-00000000000002.server");
    touch(dir.path() / "readme.txt");

    auto queue = std::make_shared<MarkerQueue>(16);
    using Kind = DirectoryEvent::Kind;
    on_marker_directory_event({Kind::Created, dir.path() / "12-00000000000003.server"}, *queue, dir.path());
    on_marker_directory_event({Kind::Modified, dir.path() / "readme.txt"}, *queue, dir.path());
    on_marker_directory_event({Kind::Modified, dir.path() / "12-00000000000003.server"}, *queue, dir.path());
    on_marker_directory_event({Kind::Overflow, {}}, *queue, dir.path());
    auto got = drain(*runtime, queue);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (SimulatorMarker{12, 3}));
    EXPECT_EQ(got[1], (SimulatorMarker{12, 3}));
    // Only the rescanned part is sorted, because directory listing order is not fixed; the first
    // two come from events in a known order.
    std::sort(got.begin() + 2, got.end(), [](auto& a, auto& b) { return a.port < b.port; });
    EXPECT_EQ(got[2], (SimulatorMarker{10, 1}));
    EXPECT_EQ(got[3], (SimulatorMarker{11, 2}));

    // A closed queue drops markers without waiting: nothing more arrives.
    on_marker_directory_event({Kind::Created, dir.path() / "13-00000000000004.server"}, *queue, dir.path());
    // Draining an already closed queue returns nothing, so the `13-…` event after the close queued
    // nothing.
    EXPECT_TRUE(drain(*runtime, queue).empty());
    runtime->shutdown();
}

// Collects what the watcher reports.
struct Recorder {
    // Guards `events` between the watcher's callback and the test's reads in `wait_for` and after
    // `stop`.
    std::mutex mutex;
    std::vector<DirectoryEvent> events;
    void operator()(const DirectoryEvent& e) {
        std::lock_guard lock(mutex);
        events.push_back(e);
    }
    // Polls every 10 ms until any event of any kind names `file`, or gives up at the deadline;
    // only the file name is compared, not the directory.
    bool wait_for(const std::string& file, std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                for (const auto& e : events)
                    if (e.path.filename() == file) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// A running watch of `directory` that reports to `recorder`; null when it cannot start.
std::unique_ptr<DirectoryWatcher> start_watcher(const std::filesystem::path& directory,
                                                std::shared_ptr<Recorder> recorder) {
    // The callback holds its own `shared_ptr` to the recorder, so the recorder outlives anything
    // the watcher still reports.
    auto watcher = DirectoryWatcher::create([recorder](const DirectoryEvent& e) { (*recorder)(e); });
    // Watching is set up before `start`; a failure in `create` or `watch` yields null, which each
    // caller asserts against.
    if (!watcher.ok() || !(*watcher)->watch(directory).ok()) return nullptr;
    (*watcher)->start();
    return std::move(watcher).value();
}

// A file created in the directory must show up as `Created`, and a file renamed in from another
// directory is reported, but only as `Modified`.
TEST(DirectoryWatcher, ReportsCreatedWrittenAndMovedInFiles) {
    testing::TempDir dir;
    testing::TempDir elsewhere;
    auto recorder = std::make_shared<Recorder>();
    auto watcher = start_watcher(dir.path(), recorder);
    ASSERT_TRUE(watcher);

    touch(dir.path() / "created.server");
    EXPECT_TRUE(recorder->wait_for("created.server", 2s));

    touch(elsewhere.path() / "moved.server");
    std::filesystem::rename(elsewhere.path() / "moved.server", dir.path() / "moved.server");
    EXPECT_TRUE(recorder->wait_for("moved.server", 2s));

    // The removal comes just before `stop`, and the check below only looks for a `Created` event
    // for this file, so whether the removal is reported does not change the result.
    std::filesystem::remove(dir.path() / "created.server");
    watcher->stop();
    std::lock_guard lock(recorder->mutex);
    bool created_seen = false;
    for (const auto& e : recorder->events) {
        if (e.path.filename() == "created.server" && e.kind == DirectoryEvent::Kind::Created)
            created_seen = true;
        if (e.path.filename() == "moved.server") {
            EXPECT_EQ(e.kind, DirectoryEvent::Kind::Modified);
        }
    }
    EXPECT_TRUE(created_seen);
}

// Each reported event queues a connection attempt: writing a new file once
// must report its creation and its write, and not its closing as a third.
TEST(DirectoryWatcher, ReportsCreationAndWriteButNotTheCloseAfterIt) {
    testing::TempDir dir;
    auto recorder = std::make_shared<Recorder>();
    auto watcher = start_watcher(dir.path(), recorder);
    ASSERT_TRUE(watcher);

    const auto path = dir.path() / "1-00000000000001.server";
    // Creates the file with `open` and writes one byte directly, so exactly one creation, one
    // write and one close happen to it.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
    // A later file marks the point by which the first one's events have all been read.
    touch(dir.path() / "end");
    // Waiting for `end` rather than for the marker file ensures that events for the marker file
    // are not cut off by `stop`.
    ASSERT_TRUE(recorder->wait_for("end", 2s));
    watcher->stop();

    std::vector<DirectoryEvent::Kind> kinds;
    std::lock_guard lock(recorder->mutex);
    for (const auto& e : recorder->events)
        if (e.path == path) kinds.push_back(e.kind);
    // Exactly two events in this order: a third for the close would queue a third connection
    // attempt for one file.
    EXPECT_EQ(kinds, (std::vector<DirectoryEvent::Kind>{DirectoryEvent::Kind::Created,
                                                        DirectoryEvent::Kind::Modified}));
}

TEST(DirectoryWatcher, WatchingAMissingDirectoryFails) {
    testing::TempDir dir;
    auto watcher = DirectoryWatcher::create([](const DirectoryEvent&) {});
    ASSERT_TRUE(watcher.ok());
    auto watched = (*watcher)->watch(dir.path() / "missing");
    ASSERT_FALSE(watched.ok());
    // The message is the system's text for a missing path.
    EXPECT_EQ(watched.error().message(), "No such file or directory");
}

// `list_markers` keeps every entry whose name parses, including a directory, and skips `notes.txt`
// and the two-hyphen name; a missing directory gives an error rather than an empty list.
TEST(ListMarkers, KeepsMarkerNamesOnly) {
    testing::TempDir dir;
    touch(dir.path() / "50123-00000000000001.server");
    touch(dir.path() / "notes.txt");
    touch(dir.path() / "1-2-00000000000001.server");
    std::filesystem::create_directory(dir.path() /
                                      "7-00000000000002.server");  // a directory with a marker name
    auto markers = list_markers(dir.path());
    ASSERT_TRUE(markers.ok());
    // Sorted by port because the listing order is not fixed.
    std::sort(markers->begin(), markers->end(),
              [](const SimulatorMarker& a, const SimulatorMarker& b) { return a.port < b.port; });
    // The name is all that counts; the entry's kind is never looked at.
    EXPECT_EQ(*markers, (std::vector<SimulatorMarker>{{7, 2}, {50123, 1}}));
    EXPECT_FALSE(list_markers(dir.path() / "missing").ok());
}

// A listing step that cannot be read is skipped and the listing goes on; only
// a long run of them ends it (a failing read may fail at the same place forever).
TEST(CollectMarkers, SkipsUnreadableEntriesAndGoesOn) {
    using Step = std::optional<Result<std::string>>;
    // Each step is a name, a failed read, or an empty optional meaning the listing has ended.
    const Step unreadable = Result<std::string>(fail("Input/output error"));
    const auto name = [](std::string n) { return Step(Result<std::string>(std::move(n))); };
    struct Case {
        std::string what;
        std::vector<Step> steps;  // then the end of the listing
        std::vector<SimulatorMarker> expected;
    };
    // After one good name comes a run exactly `kMaxUnreadableInARow` long, so the listing stops
    // there and marker 2 is never read.
    std::vector<Step> endless_after_first{name("1-00000000000001.server")};
    for (int i = 0; i < kMaxUnreadableInARow; ++i) endless_after_first.push_back(unreadable);
    endless_after_first.push_back(name("2-00000000000002.server"));  // never reached
    // Two runs one short of the limit, each followed by a readable name; the name resets the
    // count, so both 3 and 4 come through.
    std::vector<Step> many_apart;
    for (int i = 0; i < kMaxUnreadableInARow - 1; ++i) many_apart.push_back(unreadable);
    many_apart.push_back(name("3-00000000000003.server"));
    for (int i = 0; i < kMaxUnreadableInARow - 1; ++i) many_apart.push_back(unreadable);
    many_apart.push_back(name("4-00000000000004.server"));
    const std::vector<Case> cases = {
        {"one in the middle",
         {name("1-00000000000001.server"), unreadable, name("2-00000000000002.server")},
         {{1, 1}, {2, 2}}},
        {"first and last",
         {unreadable, name("notes.txt"), name("5-00000000000005.server"), unreadable},
         {{5, 5}}},
        {"a run as long as the limit ends the listing", endless_after_first, {{1, 1}}},
        {"long runs, each shorter than the limit", many_apart, {{3, 3}, {4, 4}}},
    };
    for (const Case& c : cases) {
        std::size_t i = 0;
        const auto got =
            collect_markers([&]() -> Step { return i < c.steps.size() ? c.steps[i++] : Step{}; });
        EXPECT_EQ(got, c.expected) << c.what;
    }
}

// The file to delete is built from the port and id in canonical form, so `+50124-…` survives. The
// attempt on the missing `50124-…` logs one debug message carrying that path and the `connect`
// target. The successful removal of 50123 logs no debug message.
TEST(RemoveStaleMarkerFile, DeletesTheCanonicalNameOnly) {
    LogCapture logs;
    testing::TempDir dir;
    touch(dir.path() / "50123-00000000000001.server");
    touch(dir.path() / "+50124-00000000000001.server");
    remove_stale_marker_file(dir.path(), 50123, 1);
    remove_stale_marker_file(dir.path(), 50124, 1);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "50123-00000000000001.server"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "+50124-00000000000001.server"));
    auto debug = logs.messages(log::Level::Debug);
    // Comparing the full list shows that only the failed removal logged at debug level.
    EXPECT_EQ(debug, std::vector<std::string>{"could not remove stale marker file"});
    auto events = logs.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().field("path"), (dir.path() / "50124-00000000000001.server").string());
    EXPECT_EQ(events.back().target, "quarrow::simulator::connect");
}

TEST(PendingConnections, AnIdIsReservedOnceUntilReleased) {
    auto pending = std::make_shared<PendingConnections>();
    // `try_reserve` returns a handle that tests true when the id was free. While that handle
    // lives, the same id cannot be reserved again.
    auto first = PendingConnections::try_reserve(pending, 5);
    ASSERT_TRUE(first);
    EXPECT_FALSE(PendingConnections::try_reserve(pending, 5));
    EXPECT_TRUE(PendingConnections::try_reserve(pending, 6));  // released at once
    // Moving the handle keeps the reservation held; `release` on the new owner frees the id, and
    // it can then be reserved again.
    auto moved = std::move(first);
    EXPECT_TRUE(pending->contains(5));
    moved.release();
    EXPECT_FALSE(pending->contains(5));
    EXPECT_TRUE(PendingConnections::try_reserve(pending, 5));
}

}  // namespace
}  // namespace quarrow::simulator
