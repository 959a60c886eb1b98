// A test fixture with its own multi-threaded runtime, and a timer wait for tasks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/runtime.hpp"

namespace quarrow::testing {

class RuntimeFixture : public ::testing::Test {
protected:
    void SetUp() override { runtime_ = std::move(runtime::Runtime::build(4)).take(); }
    void TearDown() override { runtime_.reset(); }
    runtime::Executor ex() { return runtime_->executor(); }
    std::unique_ptr<runtime::Runtime> runtime_;
};

inline runtime::Task<void> sleep_for(std::chrono::milliseconds d) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, d);
    co_await t.async_wait(boost::asio::use_awaitable);
}

}  // namespace quarrow::testing
