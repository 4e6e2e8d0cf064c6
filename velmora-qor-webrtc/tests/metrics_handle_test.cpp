/*
 * Checks that a MetricsHandle keeps its conversation registered in the global collector from
 * construction until destruction. Moving hands the registration to the target, so only the last
 * owner unregisters, and move-assignment first drops the target's old conversation. Entries are
 * keyed by conversation id, so a second handle for the same id replaces the first handle's entry.
 */
#include "velmora-qor-webrtc/src/metrics/handle.hpp"

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "velmora-qor-webrtc/src/metrics/collector.hpp"
#include "velmora-qor-webrtc/tests/support/tube_fakes.hpp"

namespace velmora_qor_webrtc::metrics {
namespace {

// The collector's statistics task lets go of conversations whose tube the registry does not know.
class MetricsHandleTest : public ::testing::Test {
  protected:
    // Installed before each test so every tube counts as known and the statistics task keeps the
    // handles' conversations while the tests check them.
    void SetUp() override { test_support::install_registry_holding_every_tube(); }
};

bool registered(const std::string& id) {
    return METRICS_COLLECTOR().get_connection_metrics(id).has_value();
}

TEST_F(MetricsHandleTest, RegistersForItsLifetime) {
    {
        MetricsHandle h("handle-life", "tube-1");
        auto m = METRICS_COLLECTOR().get_connection_metrics("handle-life");
        ASSERT_TRUE(m);
        EXPECT_EQ(m->tube_id, "tube-1");
        EXPECT_EQ(h.conversation_id(), "handle-life");
        EXPECT_EQ(h.tube_id(), "tube-1");
    }
    // Leaving the scope ran the destructor, which removed the conversation from the collector.
    EXPECT_FALSE(registered("handle-life"));
}

TEST_F(MetricsHandleTest, MovingHandsOverTheRegistration) {
    std::optional<MetricsHandle> kept;
    {
        MetricsHandle h("handle-move", "tube");
        kept.emplace(std::move(h));
    }
    EXPECT_TRUE(registered("handle-move")) << "the moved-from handle must not unregister";
    kept.reset();
    EXPECT_FALSE(registered("handle-move"));
}

TEST_F(MetricsHandleTest, AssigningReleasesTheOldRegistration) {
    MetricsHandle a("handle-old", "tube");
    MetricsHandle b("handle-new", "tube");
    a = std::move(b);
    EXPECT_FALSE(registered("handle-old"));
    EXPECT_TRUE(registered("handle-new"));
    EXPECT_EQ(a.conversation_id(), "handle-new");
}

TEST_F(MetricsHandleTest, AnotherHandleForTheSameConversationRestartsIt) {
    MetricsHandle first("handle-twice", "tube-a");
    {
        MetricsHandle second("handle-twice", "tube-b");
        EXPECT_EQ(METRICS_COLLECTOR().get_connection_metrics("handle-twice")->tube_id, "tube-b");
    }
    // Destroying the second handle removed the shared key while first is still alive, so first no
    // longer has an entry.
    EXPECT_FALSE(registered("handle-twice")) << "the conversation id is the key";
}

}  // namespace
}  // namespace velmora_qor_webrtc::metrics
