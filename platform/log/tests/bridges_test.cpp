#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "platform/log/library_bridges.hpp"
#include "platform/log/log.hpp"

using namespace platform::log;

namespace {

struct Captured {
    Level level;
    std::string target;
    std::string message;
};

class Capture : public Logger {
  public:
    bool enabled(Level, std::string_view) const override { return true; }
    void log(Record&& r) override {
        std::lock_guard lock(mu);
        got.push_back({r.level, std::string(r.target), r.message});
    }
    void flush() override {}
    std::mutex mu;
    std::vector<Captured> got;
};

Capture& capture() {
    static Capture* c = [] {
        auto* c = new Capture();
        set_logger(c);
        set_max_level(LevelFilter::Trace);
        return c;
    }();
    return *c;
}

}  // namespace

TEST(LibraryBridges, GlibRecordsKeepTheirDomainAsTarget) {
    auto& c = capture();
    install_glib_log_bridge();
    g_log("libnice", G_LOG_LEVEL_WARNING, "agent %d lost", 3);
    g_log("GLib-GIO", G_LOG_LEVEL_MESSAGE, "hello");
    g_log("libnice-stun", G_LOG_LEVEL_DEBUG, "binding");
    std::lock_guard lock(c.mu);
    ASSERT_GE(c.got.size(), 3u);
    EXPECT_EQ(c.got[0].target, "libnice");
    EXPECT_EQ(c.got[0].level, Level::Warn);
    EXPECT_EQ(c.got[0].message, "agent 3 lost");
    EXPECT_EQ(c.got[1].target, "glib::GLib-GIO");
    EXPECT_EQ(c.got[1].level, Level::Info);
    EXPECT_EQ(c.got[2].target, "libnice");
    EXPECT_EQ(c.got[2].level, Level::Debug);
}

TEST(LibraryBridges, UsrsctpLinesBecomeDebugRecords) {
    auto& c = capture();
    {
        std::lock_guard lock(c.mu);
        c.got.clear();
    }
    usrsctp_debug_printf("sctp_init: port %u\n", 5000u);
    std::lock_guard lock(c.mu);
    ASSERT_EQ(c.got.size(), 1u);
    EXPECT_EQ(c.got[0].target, "usrsctp");
    EXPECT_EQ(c.got[0].level, Level::Debug);
    EXPECT_EQ(c.got[0].message, "sctp_init: port 5000");
}
