// The status-bar value manager: only the latest request answered, a missing
// waveform answered with null, and a closed queue logged.
#include "waveform/status_bar_value_manager.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/runtime_fixture.hpp"
#include "tests/waveform/tile_manager/fake_simulation.hpp"

namespace quarrow::waveform {
namespace {

using protocol::FrontendSignalId;
using protocol::ValueAtRequest;
using protocol::WaveformMessageFromQuarrow;
using tavrin::LogicalTime;
using testing::FakeSimulation;

// Signal 1 holds 5 from time 10, 6 from 20 and 7 from 30; each test puts requests into the shared
// bucket and reads the task's answers through next().
class StatusBarTask : public quarrow::testing::RuntimeFixture {
protected:
    void SetUp() override {
        RuntimeFixture::SetUp();
        using Ev = tavrin::from_simulator::Event;
        sim.append({{{1, 0}, std::vector<Ev>{{{10, 0}, 5}, {{20, 0}, 6}, {{30, 0}, 7}}}}, {100, 0});
        auto [tx, rx] = runtime::unbounded_queue<WaveformMessageFromQuarrow>();
        // Kept in the fixture so the receiver outlives SetUp while tx goes to the task.
        this->rx = std::move(rx);
        task = StatusBarValueManager::spawn(ex(), StatusBarValueManager(sim.state), bucket, tx);
    }
    void TearDown() override {
        testing::abort_and_wait(*runtime_, task);
        task = {};  // its strand belongs to the runtime
        RuntimeFixture::TearDown();
    }
    // Blocks for one answer and returns its value; a closed queue fails the test and yields
    // nullopt.
    std::optional<std::string> next() {
        return runtime_->block_on([&]() -> runtime::Task<std::optional<std::string>> {
            auto receiving = rx.receive();
            auto message = co_await std::move(receiving);
            EXPECT_TRUE(message.has_value());
            if (!message) co_return std::nullopt;
            co_return std::get<WaveformMessageFromQuarrow::GotStatusBarValue>(message->v).value;
        }());
    }
    // Asks for the whole of a signal at the given physical time, delta 0.
    static ValueAtRequest at(std::uint32_t signal, std::uint64_t physical) {
        return ValueAtRequest{FrontendSignalId{signal, 0}, LogicalTime{physical, 0}, std::nullopt};
    }

    FakeSimulation sim{2};
    std::shared_ptr<StatusBarUpdateBucket> bucket = std::make_shared<StatusBarUpdateBucket>();
    runtime::Receiver<WaveformMessageFromQuarrow> rx;
    runtime::TaskHandle task;
};

TEST_F(StatusBarTask, RequestsDuringALookUpMergeIntoTheLatest) {
    {
        // The look-up of the first request waits for the state lock held here.
        auto held = sim.state->lock("test");
        bucket->set_request(at(1, 15));
        while (bucket->has_pending()) std::this_thread::yield();
        bucket->set_request(at(1, 25));
        bucket->set_request(at(1, 35));
    }
    EXPECT_EQ(next(), "5");
    EXPECT_EQ(next(), "7");
    EXPECT_EQ(rx.size(), 0u);
}

TEST_F(StatusBarTask, UntrackedElementAndNoValueAnswerNull) {
    // An untracked signal and a time before the first event are both answered with null.
    bucket->set_request(at(testing::kUntracked, 15));
    EXPECT_EQ(next(), std::nullopt);
    bucket->set_request(at(1, 5));  // before the first event
    EXPECT_EQ(next(), std::nullopt);
    bucket->set_request(at(1, 20));
    EXPECT_EQ(next(), "6");
}

TEST_F(StatusBarTask, ClosedQueueIsLoggedAndRequestsStillTaken) {
    simulation::testing::LogCapture log;
    rx.reset();
    for (int round = 1; round <= 2; ++round) {
        bucket->set_request(at(1, 15));
        // Polls for up to 400 × 5 ms = 2 s until this round's error appears; each request gives
        // exactly one error.
        for (int i = 0; i < 400 && log.messages(log::Level::Error).size() < static_cast<std::size_t>(round);
             ++i)
            runtime_->block_on(quarrow::testing::sleep_for(std::chrono::milliseconds(5)));
        const auto errors = log.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), static_cast<std::size_t>(round));
        EXPECT_EQ(errors.back(), "Failed to send StatusBar Value to waveform client");
    }
    // Under the task's own target, with only the message.
    for (const auto& e : log.at_least(log::Level::Error)) {
        EXPECT_EQ(e.target, StatusBarValueManager::kLogTarget);
        EXPECT_EQ(e.target, "quarrow::waveform::status_bar_value_manager");
        EXPECT_TRUE(e.fields.empty());
    }
    // The task still takes requests it cannot answer, so the bucket ends empty.
    EXPECT_FALSE(bucket->has_pending());
}

}  // namespace
}  // namespace quarrow::waveform
