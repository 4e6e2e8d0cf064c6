// The registry actor with a creation handler the test controls: admission, one command at a
// time, the statistics of the last 100 creations, the time-out, the closing of what a failed
// creation registered, the server-mode flag and conversation mapping, and a registry whose
// actor is gone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test-support/log_capture.hpp"
#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/tube_registry/actor.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace {

using namespace velmora_qor_webrtc;
using namespace std::chrono_literals;
using platform::async::Task;
using test_support::LogCapture;

// A creation request with nothing but a conversation and a signal queue.
CreateTubeRequest actor_test_request(std::string conversation, SignalSender signal_sender) {
    // The fields are named in the struct's declaration order, as C++ designated initializers
    // require; only the conversation id and the signal sender vary from test to test.
    return CreateTubeRequest{.conversation_id = std::move(conversation),
                             .settings = {},
                             .trickle_ice = true,
                             .callback_token = {},
                             .vrelay_server = {},
                             .client_version = {},
                             .vlt_config = std::nullopt,
                             .offer = std::nullopt,
                             .signal_sender = std::move(signal_sender),
                             .tube_id = std::nullopt,
                             .python_handler_tx = std::nullopt,
                             .capabilities = Capabilities::NONE};
}

// Owns a two-thread runtime, one signal channel and a registry whose actor runs on that runtime.
// Every helper blocks the calling thread until the actor answers.
struct ActorRig {
    std::shared_ptr<platform::async::Runtime> rt = platform::async::Runtime::create(2);
    std::pair<SignalSender, platform::async::Receiver<SignalMessage>> signals =
        platform::async::unbounded_channel<SignalMessage>();
    std::shared_ptr<TubeRegistry> registry;

    explicit ActorRig(RegistryActorOptions options) {
        // The registry is bound to this rig's runtime, so shutting that runtime down, in the
        // destructor or earlier in a test, ends the actor with it.
        registry = TubeRegistry::make_separate(std::move(options), rt);
    }
    // The shutdown waits at most five seconds for the runtime's tasks to end.
    ~ActorRig() { rt->shutdown(platform::async::Duration::from_secs(5)); }

    CreateTubeRequest request(std::string conversation) const {
        // Every request carries a sender to the same channel, so signals from any tube land in the
        // one receiver the rig holds.
        return actor_test_request(std::move(conversation), signals.first);
    }
    CreateTubeOutcome create(std::string conversation) {
        // block_on drives the creation future to its end on the test thread; the outcome is
        // whatever the actor replies.
        return rt->block_on(registry->create_tube(request(std::move(conversation))));
    }
    RegistryMetrics metrics() {
        // If the actor cannot answer, the failed expectation is recorded, and the
        // default-constructed metrics let the test go on to its remaining checks.
        auto m = rt->block_on(registry->get_metrics());
        EXPECT_TRUE(m.has_value());
        return m ? *m : RegistryMetrics{};
    }
};

// A handler that takes as long on `clock` as the conversation id says ("ms:<n>") and fails
// when it begins with "fail".
CreationHandler timed_handler(std::shared_ptr<platform::async::ManualClock> clock) {
    // Advancing the shared manual clock inside the handler makes the actor measure exactly n ms
    // for the creation, with no real waiting. A failing id advances the clock too, so its time
    // still enters the average.
    return [clock](CreationContext, CreateTubeRequest request) -> Task<CreateTubeOutcome> {
        const auto& id = request.conversation_id;
        // For "first ms:10100", "ms:" is found at index 6, the digits start at index 9, and stoull
        // reads 10100.
        auto colon = id.find("ms:");
        if (colon != std::string::npos) {
            clock->advance(
                platform::async::Duration::from_millis(std::stoull(id.substr(colon + 3))));
        }
        if (id.starts_with("fail")) {
            co_return tl::make_unexpected("refused " + id);
        }
        // On success the reported tube id is the whole conversation id.
        co_return CreateTubeResult{{"tube_id", id}};
    };
}

TEST(TubeRegistryActorTest, ALimitOfZeroRefusesEveryCreationAndCountsItAsAFailure) {
    // Called first so the capture exists before the actor logs the rejections that are read at the
    // end of the test.
    LogCapture::get();
    std::atomic<int> calls{0};
    RegistryActorOptions options;
    options.max_concurrent = 0;
    options.creation_handler = [&calls](CreationContext,
                                        CreateTubeRequest) -> Task<CreateTubeOutcome> {
        // Must stay zero: a refused creation never reaches the handler.
        ++calls;
        co_return CreateTubeResult{};
    };
    ActorRig rig(std::move(options));
    for (int i = 0; i < 2; ++i) {
        auto r = rig.create("conv-over");
        ASSERT_FALSE(r);
        // The message reports the live count and the limit, here both zero.
        EXPECT_EQ(r.error(),
                  "System overloaded: 0 active creates (max 0). Please retry with backoff.");
    }
    EXPECT_EQ(calls.load(), 0);
    auto m = rig.metrics();
    // A refusal at admission counts only as a failure: it is no creation, and with no measured
    // duration the average stays zero.
    EXPECT_EQ(m.total_failures, 2u);
    EXPECT_EQ(m.total_creates, 0u);
    EXPECT_EQ(m.max_concurrent, 0u);
    EXPECT_EQ(m.avg_create_time.count(), 0);
    const auto warns = LogCapture::get().messages(kTubeRegistryTarget);
    EXPECT_NE(std::find(warns.begin(), warns.end(),
                        "Registry at capacity: 0/0 creates active - rejecting new request "
                        "(conversation_id: conv-over)"),
              warns.end());
}

TEST(TubeRegistryActorTest, TheAverageCoversExactlyTheLastHundredCreations) {
    auto clock = std::make_shared<platform::async::ManualClock>();
    RegistryActorOptions options;
    options.max_concurrent = 5;
    // The same clock is given to the actor and to the handler, so the time the actor measures is
    // the time the handler advances.
    options.clock = clock;
    options.creation_handler = timed_handler(clock);
    ActorRig rig(std::move(options));

    // A fresh registry reports zero for every counter, and its max_concurrent is the configured 5.
    auto before = rig.metrics();
    EXPECT_EQ(before.active_creates, 0u);
    EXPECT_EQ(before.max_concurrent, 5u);
    EXPECT_EQ(before.queue_depth, 0u);
    EXPECT_EQ(before.total_creates, 0u);
    EXPECT_EQ(before.total_failures, 0u);
    EXPECT_EQ(before.stale_tubes_removed, 0u);
    EXPECT_EQ(before.close_timeouts, 0u);
    EXPECT_EQ(before.avg_create_time.count(), 0);

    // 10100 ms, then 99 of 100 ms (every tenth a failure): (10100 + 9900) / 100 = 200 ms.
    ASSERT_TRUE(rig.create("first ms:10100"));
    // i is 10, 20, …, 90 for the failures, which gives 9 of them; each of the 99 runs takes 100
    // ms.
    for (int i = 1; i < 100; ++i) {
        auto r = rig.create((i % 10 == 0 ? "fail " : "ok ") + std::to_string(i) + " ms:100");
        EXPECT_EQ(r.has_value(), i % 10 != 0) << i;
    }
    auto m = rig.metrics();
    // Failed creations count in total_creates and in the timing window, unlike refusals at
    // admission.
    EXPECT_EQ(m.total_creates, 100u);
    EXPECT_EQ(m.total_failures, 9u);
    EXPECT_EQ(m.avg_create_time, std::chrono::milliseconds(200));
    EXPECT_EQ(m.active_creates, 0u);
    // The 101st pushes the 10100 ms one out.
    ASSERT_TRUE(rig.create("last ms:100"));
    m = rig.metrics();
    EXPECT_EQ(m.total_creates, 101u);
    // The window now holds the 99 runs of 100 ms plus the new one: 10000 / 100 = 100 ms.
    EXPECT_EQ(m.avg_create_time, std::chrono::milliseconds(100));
}

TEST(TubeRegistryActorTest, CommandsWaitInTheQueueWhileACreationRuns) {
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::vector<std::string> order;
    std::mutex order_mu;
    // Only "first" waits on this gate, so the actor stays inside that creation until the test
    // releases it.
    auto gate = std::make_shared<platform::async::Notify>();
    RegistryActorOptions options;
    options.creation_handler = [&, gate](CreationContext,
                                         CreateTubeRequest request) -> Task<CreateTubeOutcome> {
        // Records the highest number of handlers running at the same time; one at a time means it
        // must end at 1.
        most = std::max(most.load(), ++running);
        {
            std::lock_guard lock(order_mu);
            order.push_back("start " + request.conversation_id);
        }
        if (request.conversation_id == "first") {
            co_await gate->notified();
        }
        {
            std::lock_guard lock(order_mu);
            order.push_back("end " + request.conversation_id);
        }
        --running;
        co_return CreateTubeResult{{"tube_id", request.conversation_id}};
    };
    ActorRig rig(std::move(options));
    // Spawned rather than blocked on, so the test thread stays free to queue more commands while
    // "first" is held.
    auto first = rig.rt->spawn(rig.registry->create_tube(rig.request("first")));
    // Waiting until the handler has started ensures the actor is busy before the metrics and
    // "second" commands are sent.
    ASSERT_TRUE(test_support::wait_until([&] { return running.load() == 1; }));
    auto metrics = rig.rt->spawn(rig.registry->get_metrics());
    // The pause puts the metrics request in the queue ahead of "second".
    std::this_thread::sleep_for(100ms);
    auto second = rig.rt->spawn(rig.registry->create_tube(rig.request("second")));
    std::this_thread::sleep_for(200ms);
    // After 200 ms neither has an answer: even a plain metrics read waits behind the running
    // creation.
    EXPECT_FALSE(second.is_finished());
    EXPECT_FALSE(metrics.is_finished());
    gate->notify_one();
    auto first_done = first.wait();
    auto second_done = second.wait();
    // The outer check is the spawned task's completion, the inner one the creation outcome it
    // carries.
    ASSERT_TRUE(first_done && *first_done);
    ASSERT_TRUE(second_done && *second_done);
    EXPECT_EQ((*first_done)->at("tube_id"), "first");
    EXPECT_EQ((*second_done)->at("tube_id"), "second");
    EXPECT_EQ(most.load(), 1);
    // Start and end of each creation are adjacent, so the handlers never interleaved.
    EXPECT_EQ(order,
              (std::vector<std::string>{"start first", "end first", "start second", "end second"}));
    auto m = metrics.wait();
    ASSERT_TRUE(m && *m);
    // Answered between the creations, never during one.
    EXPECT_EQ((*m)->active_creates, 0u);
    // One finished creation places the metrics answer after "first" and before "second", matching
    // their order in the queue.
    EXPECT_EQ((*m)->total_creates, 1u);
}

TEST(TubeRegistryActorTest, ServerModeAndConversationsPassThroughTheQueueInOrder) {
    ActorRig rig(RegistryActorOptions{});
    auto& rt = *rig.rt;
    // A new registry starts outside server mode.
    auto initial = rt.block_on(rig.registry->is_server_mode());
    ASSERT_TRUE(initial);
    EXPECT_FALSE(*initial);
    for (bool flag : {true, false, true}) {
        // set_server_mode answers without being awaited, yet the next query sees the new flag,
        // because both commands pass through the actor's queue in order.
        ASSERT_TRUE(rig.registry->set_server_mode(flag));
        auto mode = rt.block_on(rig.registry->is_server_mode());
        ASSERT_TRUE(mode);
        EXPECT_EQ(*mode, flag);
    }
    // Nothing checks that the tube exists; a later association replaces the earlier one.
    ASSERT_TRUE(rt.block_on(rig.registry->associate_conversation("tube-a", "conv")));
    EXPECT_EQ(rig.registry->tube_id_for_conversation("conv"), "tube-a");
    ASSERT_TRUE(rt.block_on(rig.registry->associate_conversation("tube-b", "conv")));
    EXPECT_EQ(rig.registry->tube_id_for_conversation("conv"), "tube-b");
    EXPECT_EQ(rig.registry->maps()->conversations.size(), 1u);
    // The conversation maps to "tube-b", but no such tube is in the tubes map, so the lookup by
    // conversation finds nothing.
    EXPECT_EQ(rig.registry->get_by_conversation_id("conv"), nullptr);
}

// Registers a real tube under the conversation id, as a creation does, then fails, hangs or
// succeeds as the conversation id says.
CreationHandler registering_handler(std::shared_ptr<platform::async::Notify> never) {
    // The tube is placed in both maps and its id is published on the context, as a real creation
    // does. The test then finds the "fail" and "hang" tubes removed, while "unregistered" fails
    // before publishing anything.
    return [never](CreationContext context, CreateTubeRequest request) -> Task<CreateTubeOutcome> {
        const std::string what = request.conversation_id;
        if (what.starts_with("unregistered")) {
            co_return tl::make_unexpected(std::string("failed before registration"));
        }
        auto tube =
            Tube::create(true, what, request.signal_sender, "tube-" + what, Capabilities::NONE);
        context.maps->tubes.insert(tube->id, tube);
        context.maps->conversations.insert(what, tube->id);
        context.registered->publish(tube->id);
        if (what.starts_with("hang")) {
            // Nothing ever notifies `never`, so a "hang" creation ends only when the actor's
            // time-out cuts it off.
            co_await never->notified();
        }
        if (what.starts_with("fail")) {
            co_return tl::make_unexpected(std::string("failed after registration"));
        }
        co_return CreateTubeResult{{"tube_id", tube->id}};
    };
}

TEST(TubeRegistryActorTest, AFailedOrTimedOutCreationClosesTheTubeItRegistered) {
    LogCapture::get();
    RegistryActorOptions options;
    // The time-out is read through a function; the one second reappears as "1s" in the error text.
    options.creation_timeout = [] { return Duration::from_secs(1); };
    options.creation_handler = registering_handler(std::make_shared<platform::async::Notify>());
    ActorRig rig(std::move(options));
    // Per conversation: the expected error, or none for success, and whether its tube should
    // remain.
    const struct {
        const char* conversation;
        std::optional<std::string> error;
        bool stays;
    } cases[] = {
        {"kept", std::nullopt, true},
        {"unregistered", "failed before registration", false},
        {"fail", "failed after registration", false},
        {"hang", "Tube creation timed out after 1s - check router connectivity and network", false},
    };
    for (const auto& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto r = rig.create(c.conversation);
        EXPECT_EQ(r.has_value(), !c.error) << c.conversation;
        if (c.error) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.error);
        }
        // Only the hanging creation waits out the full second of real time.
        if (std::string(c.conversation) == "hang") {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
        }
    }
    const std::string kept = "tube-kept";
    // Removal of a closed tube is polled, because the close may still be in progress when the
    // error reply arrives; the conversation mapping must be gone as well.
    for (const char* gone : {"fail", "hang"}) {
        const std::string id = std::string("tube-") + gone;
        EXPECT_TRUE(test_support::wait_until([&] { return !rig.registry->get_by_tube_id(id); }))
            << id;
        EXPECT_FALSE(rig.registry->tube_id_for_conversation(gone)) << id;
    }
    EXPECT_NE(rig.registry->get_by_tube_id(kept), nullptr);
    EXPECT_EQ(rig.registry->tube_id_for_conversation("kept"), kept);
    auto m = rig.metrics();
    // The failure before registration counts too: four creations, three of them failures.
    EXPECT_EQ(m.total_creates, 4u);
    EXPECT_EQ(m.total_failures, 3u);
    // The time-out's second is in the mean of four.
    EXPECT_GE(m.avg_create_time, std::chrono::milliseconds(250));
    const auto lines = LogCapture::get().messages(kTubeRegistryTarget);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Tube creation timed out after 1s - likely router slowness or network "
                        "issues (conversation_id: hang)"),
              lines.end());
}

// A handler that throws fails only its own request; the actor reports the exception text and
// serves the next command.
TEST(TubeRegistryActorTest, ACreationThatThrowsFailsAloneAndTheActorCarriesOn) {
    RegistryActorOptions options;
    options.creation_handler = [](CreationContext,
                                  CreateTubeRequest request) -> Task<CreateTubeOutcome> {
        if (request.conversation_id == "boom") {
            throw std::runtime_error("boom");
        }
        co_return CreateTubeResult{{"tube_id", "fine"}};
    };
    ActorRig rig(std::move(options));
    auto r = rig.create("boom");
    ASSERT_FALSE(r);
    // The exception's what() text follows a fixed prefix.
    EXPECT_EQ(r.error(), "Tube creation panicked: boom");
    auto after = rig.create("next");
    ASSERT_TRUE(after);
    EXPECT_EQ(after->at("tube_id"), "fine");
    // Only the thrown creation is counted as a failure.
    EXPECT_EQ(rig.metrics().total_failures, 1u);
}

TEST(TubeRegistryActorTest, ClosingAnUnknownTubeIsRefusedAndAGoneActorIsUnavailable) {
    ActorRig rig(RegistryActorOptions{});
    // Closing goes through the actor, which refuses an id that is in neither map.
    auto refused = rig.rt->block_on(rig.registry->close_tube("nowhere", std::nullopt));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Tube not found: nowhere");

    // The tube is inserted straight into the maps, without the actor, so the lookups after
    // shutdown have something to find.
    auto tube = Tube::create(false, "conv-left", std::nullopt, "left", Capabilities::NONE);
    rig.registry->maps()->tubes.insert("left", tube);
    rig.registry->maps()->conversations.insert("conv-left", "left");
    // The actor ends with its runtime; requests then fail, lookups still work.
    rig.rt->shutdown(platform::async::Duration::from_secs(5));
    // A second runtime drives the futures, because the rig's own runtime is already shut down.
    auto other = platform::async::Runtime::create(1);
    auto r = other->block_on(rig.registry->create_tube(rig.request("late")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Registry actor unavailable");
    auto metrics = other->block_on(rig.registry->get_metrics());
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error(), "Registry actor unavailable");
    // set_server_mode reports the same error synchronously.
    auto mode = rig.registry->set_server_mode(true);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error(), "Registry actor unavailable");
    // Lookups read the maps directly and keep working without the actor.
    EXPECT_EQ(rig.registry->get_by_conversation_id("conv-left"), tube);
    EXPECT_EQ(rig.registry->all_tube_ids(), std::vector<std::string>{"left"});
    other->shutdown(platform::async::Duration::from_secs(5));
}

TEST(TubeRegistryActorTest, TheProcessRegistryIsMadeOnceAndReachesTubesForTheHealthTasks) {
    test_support::install_registry_holding_every_tube();
    // Four threads race on the first call to instance(); all must receive the same address.
    std::vector<TubeRegistry*> seen(4);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &TubeRegistry::instance(); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (auto* r : seen) {
        EXPECT_EQ(r, seen[0]);
    }
    auto& registry = TubeRegistry::instance();
    auto tube = Tube::create(false, "conv-health", std::nullopt, "health-tube", Capabilities::NONE);
    registry.maps()->tubes.insert(tube->id, tube);
    // find_tube and tube_registry() reach the same tubes map that instance() exposes.
    auto view = find_tube("health-tube");
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->id(), "health-tube");
    EXPECT_EQ(view->conversation_id(), "conv-health");
    EXPECT_EQ(tube_registry()->tube_ids(), std::vector<std::string>{"health-tube"});
    ASSERT_EQ(tube_registry()->entries().size(), 1u);
    EXPECT_FALSE(find_tube("no-such-tube"));
    // A close goes through the actor: an unknown tube is refused by the close task.
    auto rt = get_runtime();
    // The free close_tube goes through the process runtime and the process registry's actor.
    auto refused = rt->block_on(close_tube("no-such-tube", CloseConnectionReason::Timeout));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Tube not found: no-such-tube");
    auto closed = rt->block_on(close_tube("health-tube", CloseConnectionReason::Timeout));
    EXPECT_TRUE(closed) << closed.error();
    // The tube leaves the maps after the close reply, so its absence is polled.
    EXPECT_TRUE(test_support::wait_until([] { return !find_tube("health-tube"); }));
    // Ends the process runtime that get_runtime() handed out, along with the actor running on it.
    shutdown_runtime_sync();
}

}  // namespace

namespace {

TEST(TubeRegistryActorTest, TheFirstTubeOfTheProcessMadeOnTheActorDoesNotStallIt) {
    // The actor runs on the process runtime, and the tube it makes is the first user of the
    // process's metrics collector, whose tasks then start from one of that runtime's threads.
    RegistryActorOptions options;
    options.creation_handler = [](CreationContext,
                                  CreateTubeRequest request) -> Task<CreateTubeOutcome> {
        auto tube = Tube::create(false, request.conversation_id, request.signal_sender,
                                 std::nullopt, Capabilities::NONE);
        co_return CreateTubeResult{{"tube_id", tube->id}};
    };
    auto rt = get_runtime();
    // Unlike ActorRig, this registry runs on the process runtime from get_runtime().
    auto registry = TubeRegistry::make_separate(std::move(options), rt);
    auto signals = platform::async::unbounded_channel<SignalMessage>();
    auto creating =
        rt->spawn(registry->create_tube(actor_test_request("conv-first", signals.first)));
    // The ten-second bound makes a stalled actor a test failure instead of a hang.
    auto done = creating.wait_for(10s);
    ASSERT_TRUE(done) << "the creation never finished";
    ASSERT_TRUE(*done && **done);
    // With no tube id in the request the tube makes its own; only its 36-character length is
    // checked.
    EXPECT_EQ((**done)->at("tube_id").size(), 36u);
    shutdown_runtime_sync();
}

}  // namespace
