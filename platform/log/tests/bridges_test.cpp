/*
 * Checks the GLib and usrsctp bridges against a capture logger at Trace: GLib domains map to
 * targets and levels, a structured writer the host set earlier keeps its records while g_log
 * records still reach the capture, and usrsctp lines lose their trailing newline.
 */
#include <glib.h>
#include <gtest/gtest.h>

#include "platform/log/library_bridges.hpp"
#include "platform/log/log.hpp"
#include "test-support/log_capture.hpp"

using namespace platform::log;

namespace {

test_support::LogCapture& capture() {
    return test_support::LogCapture::install(LevelFilter::Trace);
}

}  // namespace

TEST(LibraryBridges, GlibRecordsKeepTheirDomainAsTarget) {
    auto& c = capture();
    install_glib_log_bridge();
    g_log("libnice", G_LOG_LEVEL_WARNING, "agent %d lost", 3);
    // MESSAGE maps to Info; a domain other than libnice becomes "glib::" plus the domain.
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "hello");
    // "libnice-stun" shares the 7-character "libnice" prefix, so it takes that target.
    g_log("libnice-stun", G_LOG_LEVEL_DEBUG, "binding");
    const auto got = c.lines();
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(got[0].target, "libnice");
    EXPECT_EQ(got[0].level, Level::Warn);
    EXPECT_EQ(got[0].message, "agent 3 lost");
    EXPECT_EQ(got[1].target, "glib::GLib-GIO");
    EXPECT_EQ(got[1].level, Level::Info);
    EXPECT_EQ(got[2].target, "libnice");
    EXPECT_EQ(got[2].level, Level::Debug);
}

// A host process (or a second copy of this library) may have set glib's one structured writer;
// installing the bridge must neither abort on it nor take it away.
TEST(LibraryBridges, AWriterSetBeforeStaysAndRecordsStillArrive) {
    // Static so the capture-less lambda can count the host writer's records.
    static int host_records = 0;
    g_log_set_writer_func(
        [](GLogLevelFlags, const GLogField*, gsize, gpointer) {
            ++host_records;
            return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
    auto& c = capture();
    c.clear();
    install_glib_log_bridge();
    g_log("libnice", G_LOG_LEVEL_WARNING, "still ours");
    const GLogField field{"MESSAGE", "the host's", -1};
    // A structured record goes to the host's writer, not the default handler, so the capture gets
    // one line and host_records becomes 1.
    g_log_structured_array(G_LOG_LEVEL_MESSAGE, &field, 1);
    const auto got = c.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "libnice");
    EXPECT_EQ(got[0].message, "still ours");
    EXPECT_EQ(host_records, 1);
}

TEST(LibraryBridges, UsrsctpLinesBecomeDebugRecords) {
    auto& c = capture();
    c.clear();
    // The trailing "\n" is stripped from the message.
    usrsctp_debug_printf("sctp_init: port %u\n", 5000u);
    const auto got = c.lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "usrsctp");
    EXPECT_EQ(got[0].level, Level::Debug);
    EXPECT_EQ(got[0].message, "sctp_init: port 5000");
}
