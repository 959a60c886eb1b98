// The control clients registry: broadcasts, client removal, and the linking of
// launched simulator runs to the simulations that connect afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/queue.hpp"
#include "shared/control_clients.hpp"
#include "simulation/test_support.hpp"

namespace quarrow::shared {
namespace {

using control::protocol::ControlMessageFromQuarrow;
using simulation::testing::LogCapture;

// Pairs the sender handed to the registry with its receiver, so a test can read what the registry
// sent to that client.
struct Client {
    ControlClientSender sender;
    runtime::Receiver<ControlMessageFromQuarrow> receiver;
};

Client make_client() {
    auto [tx, rx] = runtime::unbounded_queue<ControlMessageFromQuarrow>();
    return Client{std::move(tx), std::move(rx)};
}

// Collects everything queued without waiting, as JSON text; it stops at the first empty
// try_receive.
std::vector<std::string> drain(runtime::Receiver<ControlMessageFromQuarrow>& rx) {
    std::vector<std::string> out;
    while (auto m = rx.try_receive()) out.push_back(m->to_json());
    return out;
}

ControlMessageFromQuarrow paused(tavrin::SimulationId id) {
    return ControlMessageFromQuarrow{ControlMessageFromQuarrow::SimulationPaused{id}};
}

tavrin::DesignHierarchy hierarchy_named(std::optional<std::string> name) {
    tavrin::DesignHierarchy h;
    // The id 99 never appears in the output, which shows that announcements use the id passed to
    // them, not this field.
    h.simulation_id = 99;
    h.name = std::move(name);
    h.start_time = 0.5;
    return h;
}

TEST(ControlClients, BroadcastGivesEveryClientItsOwnCopyAndSkipsClosedQueues) {
    LogCapture logs;
    ControlClients clients;
    // With no clients registered, a broadcast produces no log events.
    clients.broadcast(paused(1));  // nobody registered: nothing happens, nothing is logged
    EXPECT_TRUE(logs.events().empty());

    Client a = make_client(), b = make_client(), c = make_client();
    clients.insert_client(0x10, a.sender);
    clients.insert_client(0x20, b.sender);
    clients.insert_client(0x30, c.sender);
    // Dropping b's receiver closes its queue, so sends to b fail from now on.
    b.receiver.reset();  // b's writer has ended

    clients.broadcast(paused(5));
    clients.broadcast(paused(6));
    const std::vector<std::string> expected = {R"({"kind":"simulationPaused","simulationId":5})",
                                               R"({"kind":"simulationPaused","simulationId":6})"};
    // a and c each get both messages, in the order they were broadcast.
    EXPECT_EQ(drain(a.receiver), expected);
    EXPECT_EQ(drain(c.receiver), expected);

    // Once per broadcast for the closed client; the entry stays.
    auto errors = logs.at_least(log::Level::Error);
    // Two errors: one for each broadcast that reached the closed queue.
    ASSERT_EQ(errors.size(), 2u);
    for (const auto& e : errors) {
        EXPECT_EQ(e.message, "Message was not send successfully");
        EXPECT_EQ(e.target, "quarrow::control::connection");
        EXPECT_EQ(e.field("error"), "channel closed");
    }
    // A failed send does not unregister the client.
    EXPECT_TRUE(clients.has_client(0x20));
}

TEST(ControlClients, RemovalLogsTheIdAsFourHexDigits) {
    LogCapture logs;
    ControlClients clients;
    Client a = make_client();
    // 4660 is logged as 1234 in hex; the 80 below is padded to 0050.
    clients.insert_client(4660, a.sender);
    clients.remove_client(4660);
    EXPECT_FALSE(clients.has_client(4660));
    // Removing an unknown id still logs a Closed line.
    clients.remove_client(80);  // unknown: still logged, nothing else
    EXPECT_EQ(logs.messages(log::Level::Info), (std::vector<std::string>{"Closed 1234", "Closed 0050"}));
    EXPECT_EQ(log::client_id_hex(0), "0000");
}

TEST(ControlClients, AConnectionRemovesOnlyItsOwnQueueWhenItsIdWasReused) {
    ControlClients clients;
    Client old_connection = make_client();
    Client new_connection = make_client();
    // queue_id tells apart two senders that are registered under the same client id.
    const void* old_queue = old_connection.sender.queue_id();
    const void* new_queue = new_connection.sender.queue_id();
    clients.insert_client(5000, old_connection.sender);
    // The second insert replaces the entry for 5000, so only the new queue receives broadcasts.
    clients.insert_client(5000, new_connection.sender);  // same peer port, new client

    // Removal names the old queue, which no longer matches the entry, so it returns false and
    // leaves the new client in place.
    EXPECT_FALSE(clients.remove_client(5000, old_queue)) << "the old connection's clean-up";
    ASSERT_TRUE(clients.has_client(5000));
    clients.broadcast(paused(7));
    EXPECT_EQ(drain(new_connection.receiver).size(), 1u);
    EXPECT_TRUE(drain(old_connection.receiver).empty());

    // The matching queue removes the entry and returns true.
    EXPECT_TRUE(clients.remove_client(5000, new_queue));
    EXPECT_FALSE(clients.has_client(5000));
}

TEST(ControlClients, LaunchedNamesMatchTheHierarchyName) {
    struct Case {
        std::string testcase;
        std::string hierarchy;
        bool matches;
    };
    // Per the table, the testcase matches when it equals the name or when the name follows a "."
    // and ends at a "." or the string's end; a leading segment alone, a different case, or a
    // longer or shorter word does not match.
    const std::vector<Case> cases = {
        {"tb_x", "tb_x", true},
        {"lib.tb_x", "tb_x", true},
        {"lib.tb_x.test_a", "tb_x", true},
        {"lib.tb_xy.test_a", "tb_x", false},
        {"lib.xtb_x", "tb_x", false},
        {"tb_x.test_a", "tb_x", false},  // no "." before the name
        {"lib.TB_X", "tb_x", false},     // case-sensitive
        {"a.b.tb_x.c.d", "tb_x", true},
        {"lib.tb_x.", "tb_x", true},
        {"", "tb_x", false},
        {"tb", "tb_x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(launched_name_matches(c.testcase, c.hierarchy), c.matches)
            << c.testcase << " / " << c.hierarchy;
    }
}

TEST(ControlClients, AnnouncingAHierarchyAttachesTheFirstMatchingRunOnly) {
    ControlClients clients;
    Client a = make_client();
    clients.insert_client(1, a.sender);
    clients.insert_launched_simulation("lib.tb_x.test_a", "/out/a.txt");
    clients.insert_launched_simulation("lib.tb_x.test_b", "/out/b.txt");
    clients.insert_launched_simulation("lib.tb_xy.test_c", "/out/c.txt");

    // Both test_a and test_b match; only test_a, the first inserted, is attached and taken out of
    // the waiting runs.
    clients.announce_design_hierarchy(3, hierarchy_named("tb_x"));
    EXPECT_EQ(clients.simulator_output(3), "/out/a.txt");
    EXPECT_FALSE(clients.launched_simulation("lib.tb_x.test_a"));
    EXPECT_EQ(clients.launched_simulation("lib.tb_x.test_b"), "/out/b.txt")
        << "the other match keeps waiting";
    // Every client gets the hierarchy announcement; an empty root-module list shows as an empty
    // array.
    EXPECT_EQ(
        drain(a.receiver),
        std::vector<std::string>{
            R"({"kind":"gotDesignHierarchy","simulationId":3,"name":"tb_x","startTime":0.5,"rootModules":[]})"});

    clients.announce_simulation_started(3);
    // A second start reports the path again, so attaching it does not consume it.
    clients.announce_simulation_started(3);  // the path stays attached
    EXPECT_EQ(drain(a.receiver),
              std::vector<std::string>(
                  2, R"({"kind":"simulationStarted","simulationId":3,"simulatorOutputPath":"/out/a.txt"})"));

    clients.remove_simulator_output(3);
    // With the path removed, the start message leaves out simulatorOutputPath.
    clients.announce_simulation_started(3);
    EXPECT_EQ(drain(a.receiver),
              std::vector<std::string>{R"({"kind":"simulationStarted","simulationId":3})"});
}

TEST(ControlClients, AHierarchyWithoutAMatchingNameAttachesNothing) {
    ControlClients clients;
    Client a = make_client();
    clients.insert_client(1, a.sender);
    clients.insert_launched_simulation("lib.tb_xy.test_a", "/out/a.txt");
    clients.insert_launched_simulation("tb_x_other", "/out/b.txt");

    // An unnamed hierarchy attaches nothing, and its JSON below leaves out the name field.
    clients.announce_design_hierarchy(4, hierarchy_named(std::nullopt));
    clients.announce_design_hierarchy(5, hierarchy_named("tb_x"));
    EXPECT_FALSE(clients.simulator_output(4));
    EXPECT_FALSE(clients.simulator_output(5));
    // Neither launched run matched, so both are still waiting.
    EXPECT_EQ(clients.launched_simulation_count(), 2u);
    clients.announce_simulation_started(5);
    EXPECT_EQ(
        drain(a.receiver),
        (std::vector<std::string>{
            R"({"kind":"gotDesignHierarchy","simulationId":4,"startTime":0.5,"rootModules":[]})",
            R"({"kind":"gotDesignHierarchy","simulationId":5,"name":"tb_x","startTime":0.5,"rootModules":[]})",
            R"({"kind":"simulationStarted","simulationId":5})"}));
}

TEST(ControlClients, ConcurrentAnnouncementsAttachOneRunToOneSimulation) {
    // Many simulations with the same hierarchy name race for few launched runs:
    // every run ends up attached exactly once.
    for (int round = 0; round < 20; ++round) {
        ControlClients clients;
        // Four runs, all matching the hierarchy name tb, against eight racing simulations.
        for (int i = 0; i < 4; ++i)
            clients.insert_launched_simulation("lib.tb.t" + std::to_string(i), std::to_string(i));
        std::vector<std::thread> threads;
        for (tavrin::SimulationId id = 1; id <= 8; ++id) {
            threads.emplace_back(
                [&clients, id] { clients.announce_design_hierarchy(id, hierarchy_named("tb")); });
        }
        for (auto& t : threads) t.join();
        std::multiset<std::string> attached;
        for (tavrin::SimulationId id = 1; id <= 8; ++id) {
            if (auto path = clients.simulator_output(id)) attached.insert(*path);
        }
        // Each run is attached exactly once: a duplicate would show up twice in the multiset, and
        // a loss would leave one out.
        EXPECT_EQ(attached, (std::multiset<std::string>{"0", "1", "2", "3"}));
        // All four runs were consumed, none left waiting.
        EXPECT_EQ(clients.launched_simulation_count(), 0u);
    }
}

TEST(ControlClients, BroadcastsRaceSafelyWithRegistrations) {
    ControlClients clients;
    Client steady = make_client();
    clients.insert_client(1, steady.sender);
    std::atomic<bool> stop{false};
    // Keeps inserting and removing short-lived clients while the main thread broadcasts.
    std::thread churn([&] {
        ClientId id = 100;
        while (!stop) {
            Client c = make_client();
            clients.insert_client(id, c.sender);
            clients.remove_client(id, c.sender.queue_id());
            // The cast keeps the id in ClientId's range as it wraps.
            id = static_cast<ClientId>(id + 1);
        }
    });
    for (int i = 0; i < 2000; ++i) clients.broadcast(paused(static_cast<tavrin::SimulationId>(i + 1)));
    stop = true;
    churn.join();
    // The steady client missed none of the 2000 broadcasts despite the churn.
    EXPECT_EQ(drain(steady.receiver).size(), 2000u);
    // Only the steady client remains, so every churned insert was matched by a removal of its own
    // queue.
    EXPECT_EQ(clients.client_ids(), std::vector<ClientId>{1});
}

}  // namespace
}  // namespace quarrow::shared
