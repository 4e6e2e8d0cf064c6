// A channel leaving its tube: the router's connection_close callback and when it is due, the
// removal of the channel's entries by the channel's identity (never by its name alone, so a
// replaced channel never removes its successor's), and the auto-close of a tube left without
// channels.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "test-support/wait.hpp"
#include "velmora-qor-webrtc/src/router_helpers/config.hpp"
#include "velmora-qor-webrtc/src/tube/channel_creation.hpp"
#include "velmora-qor-webrtc/tests/router_test_support.hpp"
#include "velmora-qor-webrtc/tests/tube_channel_fixture.hpp"

namespace tube_channel_test {
namespace {

using DeregistrationTest = TubeChannelTest;

// Each call makes a fresh notifier and close-reason cell. These give the registration its own
// identity, which is what removal of entries compares.
ChannelRegistration deregistration_test_registration() {
    return ChannelRegistration{platform::async::Notify(), CloseReasonCell()};
}

// Which of a channel's entries are under its name.
struct DeregistrationTestEntries {
    bool metadata;
    bool notifier;
    bool close_reason;
    bool operator==(const DeregistrationTestEntries&) const = default;
};

// Each flag is true only if an entry exists under the name and belongs to the owner. The metadata
// is matched through its owner cell, the notifier through same_notifier, and the cell through
// shares_state_with. An entry that belongs to another channel reads false.
DeregistrationTestEntries deregistration_test_entries(const Tube& tube, const std::string& name,
                                                      const ChannelRegistration& owner) {
    auto meta = tube.channel_metadata.value.find(name);
    auto notifier = tube.channel_shutdown_notifiers.value.find(name);
    auto cell = tube.channel_close_reasons.value.find(name);
    return {meta != tube.channel_metadata.value.end() &&
                meta->second.owner.shares_state_with(owner.close_reason),
            notifier != tube.channel_shutdown_notifiers.value.end() &&
                same_notifier(notifier->second, owner.shutdown_notifier),
            cell != tube.channel_close_reasons.value.end() &&
                cell->second.shares_state_with(owner.close_reason)};
}

// The end of a channel whose name a newer channel took over removes nothing of the newer one,
// whether it comes after the whole replacement or in the middle of it.
TEST_F(DeregistrationTest, AReplacedChannelsEndLeavesItsSuccessorsEntries) {
    const DeregistrationTestEntries all{true, true, true};
    const DeregistrationTestEntries none{false, false, false};
    auto tube = make_tube(false, "conv-id");
    const ChannelRegistration old_channel = deregistration_test_registration();
    const ChannelRegistration new_channel = deregistration_test_registration();
    ChannelMetadata meta;
    meta.client_version = "ms16.5.0";
    // A channel's end here is deregistration with handled true, then removal of its notifier, each
    // keyed by the old channel's identity.
    const auto old_channel_ends = [&] {
        run_on_runtime(tube->deregister_channel("x", true, old_channel.close_reason));
        run_on_runtime(tube->remove_shutdown_notifier("x", old_channel));
    };

    run_on_runtime(register_channel_metadata(tube, "x", meta, old_channel));
    EXPECT_EQ(deregistration_test_entries(*tube, "x", old_channel), all);
    // Registering the new channel under "x" replaces all three of the old channel's entries.
    run_on_runtime(register_channel_metadata(tube, "x", meta, new_channel));
    EXPECT_EQ(deregistration_test_entries(*tube, "x", new_channel), all);
    old_channel_ends();
    // After the old channel ends, the new channel's three entries are all still present.
    EXPECT_EQ(deregistration_test_entries(*tube, "x", new_channel), all);

    // Midway: the newer channel's metadata is in, the older one's notifier and cell still are.
    auto mid = make_tube(false, "conv-mid");
    run_on_runtime(register_channel_metadata(mid, "x", meta, old_channel));
    {
        ChannelMetadata newer = meta;
        newer.owner = new_channel.close_reason;
        mid->channel_metadata.value.insert_or_assign("x", newer);
    }
    // Deregistering with the old cell removes the old cell but keeps the metadata, whose owner is
    // the new channel, so the result is {true, false, false}.
    run_on_runtime(mid->deregister_channel("x", true, old_channel.close_reason));
    EXPECT_EQ(deregistration_test_entries(*mid, "x", new_channel),
              (DeregistrationTestEntries{true, false, false}));
    // Removing the old notifier leaves none of the old channel's entries, and exactly one metadata
    // entry, the new channel's, remains.
    run_on_runtime(mid->remove_shutdown_notifier("x", old_channel));
    EXPECT_EQ(deregistration_test_entries(*mid, "x", old_channel), none);
    EXPECT_EQ(mid->channel_metadata.value.size(), 1u);

    // The newer channel's own end takes everything.
    run_on_runtime(tube->deregister_channel("x", true, new_channel.close_reason));
    run_on_runtime(tube->remove_shutdown_notifier("x", new_channel));
    EXPECT_EQ(deregistration_test_entries(*tube, "x", new_channel), none);
    EXPECT_TRUE(tube->channel_metadata.value.empty());
    EXPECT_TRUE(tube->channel_shutdown_notifiers.value.empty());
    EXPECT_TRUE(tube->channel_close_reasons.value.empty());
    // No auto-close happens. Here handled is true, and the auto-close table shows that handled
    // suppresses the close.
    EXPECT_TRUE(registry->closes().empty());
}

class CloseCallbackTest : public TubeChannelTest {
  protected:
    void SetUp() override {
        TubeChannelTest::SetUp();
        router = &router_test::StandInRouter::get();
        device = router->new_device();
    }
    router_test::StandInRouter* router = nullptr;
    router_test::Device device;
};

// When the router hears of a channel's end, and what the answer means for the tube.
TEST_F(CloseCallbackTest, RouterIsToldOnlyWhenAReportIsDue) {
    const std::string marker(kTestModeMarker);
    const struct {
        std::string label;
        bool server_mode;
        TubeStatus status;
        std::optional<ChannelMetadata> meta;  // none: not registered
        bool posted;
        tl::expected<bool, std::string> handled;
    } cases[] = {
        {"reported", false, TubeStatus::Ready,
         ChannelMetadata{"cb-1", device.config(), "ms16.5.0", false}, true, true},
        {"recording", false, TubeStatus::Ready,
         ChannelMetadata{"cb-1", device.config(), "ms16.5.0", true}, false, true},
        {"closed tube", false, TubeStatus::Closed,
         ChannelMetadata{"cb-1", device.config(), "ms16.5.0", false}, false, true},
        {"closing tube", false, TubeStatus::Closing,
         ChannelMetadata{"cb-1", device.config(), "ms16.5.0", false}, false, true},
        {"failed tube", false, TubeStatus::Failed,
         ChannelMetadata{"cb-1", device.config(), "ms16.5.0", false}, false, true},
        {"server mode", true, TubeStatus::Ready,
         ChannelMetadata{"cb-1", device.config(), "ms16.5.0", false}, false, true},
        {"unregistered", false, TubeStatus::Ready, std::nullopt, false, false},
        {"no token", false, TubeStatus::Ready,
         ChannelMetadata{std::nullopt, device.config(), "ms16.5.0", false}, false, false},
        {"no config", false, TubeStatus::Ready,
         ChannelMetadata{"cb-1", std::nullopt, "ms16.5.0", false}, false, false},
        {"test mode", false, TubeStatus::Ready,
         ChannelMetadata{"cb-1", marker + "_x", "ms16.5.0", false}, false, true},
        // The marker alone is the router client's own test mode: it answers without sending.
        {"marker alone", false, TubeStatus::Ready,
         ChannelMetadata{"cb-1", marker, "ms16.5.0", false}, false, true},
    };
    for (const auto& c : cases) {
        router->server().reset();
        auto tube = make_tube(c.server_mode, "conv-cb");
        // The status is set after creation to select the case's tube state.
        tube->status->value = c.status;
        if (c.meta) {
            run_on_runtime(
                register_channel_metadata(tube, "ch", *c.meta, deregistration_test_registration()));
        }
        auto handled = run_on_runtime(tube->send_connection_close_callback("ch"));
        EXPECT_EQ(handled, c.handled) << c.label;
        const auto posts = router->requests_to(router_test::kStatePath);
        ASSERT_EQ(posts.size(), c.posted ? 1u : 0u) << c.label;
        if (c.posted) {
            // The exact JSON body and the ClientVersion header come from the registered metadata.
            EXPECT_EQ(posts[0]["body"],
                      R"({"terminated":true,"token":"cb-1","type":"connection_close"})");
            EXPECT_EQ(router_test::header(posts[0], "ClientVersion"), "ms16.5.0");
        }
    }

    // A router that cannot be reached turns into the callback's error.
    auto tube = make_tube(false, "conv-cb-fail");
    // A copy of the device pointed at localhost:1, where no router answers, so the post fails.
    router_test::Device gone = device;
    gone.hostname = "localhost:1";
    run_on_runtime(register_channel_metadata(
        tube, "ch", ChannelMetadata{"cb-1", gone.config(), "ms16.5.0", false},
        deregistration_test_registration()));
    auto failed = run_on_runtime(tube->send_connection_close_callback("ch"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(
        failed.error().starts_with("Failed to send connection close callback: error "
                                   "connecting for url (https://connect.localhost:1/"))
        << failed.error();
}

// The last channel leaving a settled tube that nobody closes yet closes it through the registry.
TEST_F(DeregistrationTest, LastChannelOfASettledTubeAutoClosesIt) {
    const struct {
        std::string label;
        bool close_peer_connection;
        bool mark_closing;
        bool handled;
        bool second_channel;
        bool registered;
        bool auto_closed;
    } cases[] = {
        {"closed peer connection", true, false, false, false, true, true},
        {"handled", true, false, true, false, true, false},
        {"peer connection closing", true, true, false, false, true, false},
        {"still connecting", false, false, false, false, true, false},
        {"another channel left", true, false, false, true, true, false},
        {"never registered", true, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto tube = make_tube(false, "conv-zombie-" + c.label);
        const ChannelRegistration channel = deregistration_test_registration();
        ChannelMetadata meta;
        if (c.registered) {
            run_on_runtime(register_channel_metadata(tube, "ch", meta, channel));
        }
        if (c.second_channel) {
            run_on_runtime(
                register_channel_metadata(tube, "other", meta, deregistration_test_registration()));
        }
        // The tube's current peer connection, closed or marked closing as the case requires.
        auto pc = tube->peer_connection.load();
        if (c.close_peer_connection) {
            run_on_runtime(pc->peer_connection->close());
        }
        if (c.mark_closing) {
            pc->is_closing->store(true);
        }
        // Closes already recorded, so only a new one counts.
        const size_t before = registry->closes().size();
        run_on_runtime(tube->deregister_channel("ch", c.handled, channel.close_reason));
        if (c.auto_closed) {
            // The auto-close arrives asynchronously, so the test polls until the registry records
            // it.
            ASSERT_TRUE(test_support::wait_until([&] {
                return registry->closes().size() > before;
            })) << c.label;
            // The tube is closed by its own id with reason Normal.
            EXPECT_EQ(registry->closes().back().first, tube->id);
            EXPECT_EQ(registry->closes().back().second, CloseConnectionReason::Normal);
        } else {
            // Waits 100ms to give a close that should not happen the chance to show up.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(registry->closes().size(), before) << c.label;
        }
    }
}

}  // namespace
}  // namespace tube_channel_test
