// A plain WebSocket client for end-to-end tests that need what the stand-in
// front end cannot give on its command line: requests of many megabytes, and
// the time each answer takes. It runs on a small runtime of its own; a
// background reader keeps every text message received, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "runtime/runtime.hpp"
#include "websocket/websocket.hpp"

namespace quarrow::testing {

class PlainWsClient {
public:
    // Connects to 127.0.0.1:`port`; empty when that fails.
    static std::unique_ptr<PlainWsClient> connect(std::uint16_t port) {
        auto client = std::unique_ptr<PlainWsClient>(new PlainWsClient());
        auto ws = client->rt_->block_on(
            websocket::WebSocket::connect("127.0.0.1", port, "/", std::chrono::seconds(5)));
        if (!ws.ok()) return nullptr;
        client->ws_ = std::move(ws).value();
        // Answers are taken whatever their size: a test may measure it.
        client->ws_.set_read_limit(std::size_t{1} << 30);
        client->shared_->ws = client->ws_;
        boost::asio::co_spawn(client->rt_->executor(), read_loop(client->shared_), boost::asio::detached);
        return client;
    }

    ~PlainWsClient() {
        ws_.abort();
        rt_->shutdown();
    }

    // Sends one text message and waits until it is written; false on failure.
    bool send_text(std::string text) {
        auto sent = rt_->block_on(ws_.write_text(std::move(text)));
        return sent.ok();
    }

    // The next text message received, waiting up to `timeout`.
    std::optional<std::string> next_text(std::chrono::milliseconds timeout) {
        std::unique_lock lock(shared_->mutex);
        shared_->cv.wait_for(lock, timeout, [&] { return !shared_->texts.empty() || shared_->closed; });
        if (shared_->texts.empty()) return std::nullopt;
        std::string text = std::move(shared_->texts.front());
        shared_->texts.pop_front();
        return text;
    }

    // Skips messages until one of this kind arrives, waiting up to `timeout` in all.
    std::optional<std::string> next_of_kind(const std::string& kind, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        const std::string head = "{\"kind\":\"" + kind + "\"";
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto text = next_text(left);
            if (!text) return std::nullopt;
            if (text->rfind(head, 0) == 0) return text;
        }
    }

    // Sends a request and waits for the answer of `kind`: how long it took,
    // or empty when none came within `timeout`.
    std::optional<std::chrono::microseconds> round_trip(std::string request, const std::string& kind,
                                                        std::chrono::milliseconds timeout) {
        const auto start = std::chrono::steady_clock::now();
        if (!send_text(std::move(request))) return std::nullopt;
        if (!next_of_kind(kind, timeout)) return std::nullopt;
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                                     start);
    }

    // Whether the server has ended the connection, waiting up to `timeout` for it.
    bool closed_within(std::chrono::milliseconds timeout) {
        std::unique_lock lock(shared_->mutex);
        return shared_->cv.wait_for(lock, timeout, [&] { return shared_->closed; });
    }

private:
    struct Shared {
        websocket::WebSocket ws;
        std::mutex mutex;
        std::condition_variable cv;
        std::deque<std::string> texts;
        bool closed = false;
    };

    PlainWsClient()
        : rt_(std::move(runtime::Runtime::build(2)).take()), shared_(std::make_shared<Shared>()) {}

    static runtime::Task<void> read_loop(std::shared_ptr<Shared> shared) {
        while (true) {
            auto reading = shared->ws.read();
            auto r = co_await std::move(reading);
            std::lock_guard lock(shared->mutex);
            if (!r.ok() || !r->message) {
                shared->closed = true;
                shared->cv.notify_all();
                co_return;
            }
            if (!r->message->binary) shared->texts.push_back(std::move(r->message->data));
            shared->cv.notify_all();
        }
    }

    std::unique_ptr<runtime::Runtime> rt_;
    websocket::WebSocket ws_;
    std::shared_ptr<Shared> shared_;
};

// A client that has sent `init` on the waveform endpoint at `port` and got
// the simulation's status, retried for a while (the simulation may not be
// registered yet); empty when none could attach.
inline std::unique_ptr<PlainWsClient> attached_waveform_client(std::uint16_t port, const std::string& init) {
    using namespace std::chrono_literals;
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto c = PlainWsClient::connect(port);
        if (c && c->send_text(init) && c->next_of_kind("simulationStatus", 2s)) return c;
        std::this_thread::sleep_for(100ms);
    }
    return nullptr;
}

}  // namespace quarrow::testing
