// A task parked on one of the runtime's own wait primitives when the runtime
// shuts down is freed, as a task parked on an Asio timer or channel is: its
// frame and the state it waits on must not keep each other alive.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "runtime/runtime.hpp"
#include "runtime/sync.hpp"
#include "runtime/wakeup.hpp"

namespace {

namespace rt = quarrow::runtime;
using namespace std::chrono_literals;

// Builds the primitive and returns a task that holds it (and `sentinel`) in
// its frame while it waits on it for ever.
using MakeWait = std::function<rt::Task<void>(std::shared_ptr<int> sentinel)>;

struct Case {
    std::string name;
    MakeWait make;
};

std::vector<Case> cases() {
    return {
        {"Wakeup",
         [](std::shared_ptr<int> sentinel) -> rt::Task<void> {
             auto wakeup = std::make_shared<rt::Wakeup>();
             auto wait = wakeup->wait();
             co_await std::move(wait);
             (void)sentinel;
         }},
        {"Semaphore",
         [](std::shared_ptr<int> sentinel) -> rt::Task<void> {
             auto sem = std::make_shared<rt::Semaphore>(0);
             auto acquire = sem->acquire();
             auto permit = co_await std::move(acquire);
             (void)sentinel;
         }},
        {"AsyncMutex",
         [](std::shared_ptr<int> sentinel) -> rt::Task<void> {
             auto mutex = std::make_shared<rt::AsyncMutex>();
             auto held = mutex->try_lock();
             auto lock = mutex->lock();
             auto guard = co_await std::move(lock);
             (void)sentinel;
         }},
        {"CancellationToken",
         [](std::shared_ptr<int> sentinel) -> rt::Task<void> {
             rt::CancellationToken token;
             auto cancelled = token.cancelled();
             co_await std::move(cancelled);
             (void)sentinel;
         }},
        {"QueueReceive",
         [](std::shared_ptr<int> sentinel) -> rt::Task<void> {
             // The frame holds the sender too, so the queue never closes.
             auto [tx, rx] = rt::unbounded_queue<int>();
             auto receive = rx.receive();
             auto item = co_await std::move(receive);
             (void)item;
             (void)tx;
             (void)sentinel;
         }},
        {"QueueWaitReady",
         [](std::shared_ptr<int> sentinel) -> rt::Task<void> {
             auto [tx, rx] = rt::unbounded_queue<int>();
             auto ready = rx.wait_ready();
             co_await std::move(ready);
             (void)tx;
             (void)sentinel;
         }},
    };
}

TEST(RuntimeShutdown, ATaskParkedOnAWaitPrimitiveIsFreedWithTheRuntime) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        std::weak_ptr<int> watch;
        {
            auto runtime = std::move(rt::Runtime::build(2)).take();
            auto sentinel = std::make_shared<int>(1);
            watch = sentinel;
            rt::spawn_detached(runtime->executor(), c.make(std::move(sentinel)), "parked");
            std::this_thread::sleep_for(50ms);  // time for the task to park
            ASSERT_FALSE(watch.expired()) << "the task must still be waiting";
        }
        EXPECT_TRUE(watch.expired()) << "the parked task's frame outlived its runtime";
    }
}

}  // namespace
