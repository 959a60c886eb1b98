// A queue that weighs its waiting items: the sum follows every way an item
// enters or leaves, so a backlog cap built on it neither drifts nor leaks.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/queue.hpp"
#include "support/runtime_fixture.hpp"

namespace {

using namespace quarrow;

std::size_t length(const std::string& s) { return s.size(); }

class QueueWeight : public quarrow::testing::RuntimeFixture {};

TEST_F(QueueWeight, FollowsSendsTakesAndTheReceiversEnd) {
    auto [tx, rx] = runtime::unbounded_queue<std::string>(&length);
    EXPECT_EQ(tx.queued_weight(), 0u);
    ASSERT_TRUE(tx.send("abc").ok());
    ASSERT_TRUE(tx.send(std::string(1000, 'x')).ok());
    EXPECT_EQ(tx.queued_weight(), 1003u);

    EXPECT_EQ(rx.try_receive(), "abc");
    EXPECT_EQ(tx.queued_weight(), 1000u);
    // An awaited receive that finds an item waiting takes its weight too.
    auto got = runtime_->block_on(rx.receive());
    EXPECT_EQ(got->size(), 1000u);
    EXPECT_EQ(tx.queued_weight(), 0u);

    // An item handed straight to a waiting receiver never counts.
    auto waiting = boost::asio::co_spawn(ex(), rx.receive(), boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(tx.send("handed").ok());
    EXPECT_EQ(waiting.get(), "handed");
    EXPECT_EQ(tx.queued_weight(), 0u);

    // A dropped receiver discards what waits, and its weight.
    ASSERT_TRUE(tx.send("left behind").ok());
    EXPECT_EQ(tx.queued_weight(), 11u);
    rx.reset();
    EXPECT_EQ(tx.queued_weight(), 0u);
    EXPECT_FALSE(tx.send("late").ok());
    EXPECT_EQ(tx.queued_weight(), 0u);
}

TEST_F(QueueWeight, AQueueWithoutAWeightFunctionWeighsNothing) {
    auto [tx, rx] = runtime::unbounded_queue<std::string>();
    ASSERT_TRUE(tx.send("abc").ok());
    EXPECT_EQ(tx.queued_weight(), 0u);
    EXPECT_EQ(rx.size(), 1u);
}

}  // namespace
