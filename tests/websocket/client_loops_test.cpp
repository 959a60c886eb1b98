// What the writer of a client's socket leaves behind when it lets go of its
// queue: the backlog of a client that stopped reading goes back to the system.
#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/queue.hpp"
#include "support/process_memory.hpp"
#include "websocket/client_loops.hpp"

namespace {

using quarrow::testing::process_memory;

TEST(ClientLoops, AWritersLargeBacklogGoesBackToTheSystem) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine";
#endif
    auto [tx, rx] =
        quarrow::runtime::unbounded_queue<std::string>(+[](const std::string& s) { return s.size(); });
    // 128 MiB of queued messages, each followed by a small block that stays:
    // freed, the messages leave holes that the heap cannot shrink past.
    std::vector<std::unique_ptr<char[]>> kept;
    constexpr std::size_t kMessages = 2048;
    for (std::size_t i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(tx.send(std::string(64 * 1024, 'x')).ok());
        kept.push_back(std::make_unique<char[]>(64));
    }
    const std::size_t full = process_memory(::getpid()).value().rss_kib;
    quarrow::websocket::let_go_of_queue(rx);
    const std::size_t after = process_memory(::getpid()).value().rss_kib;
    EXPECT_FALSE(tx.send("more").ok());  // the queue is closed
    EXPECT_LT(after + 100 * 1024, full)
        << "resident " << full << " KiB with the backlog, " << after << " KiB after";
}

}  // namespace
