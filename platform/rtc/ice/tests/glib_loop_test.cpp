#include <atomic>
#include <chrono>
#include <functional>
#include <future>

#include <glib-unix.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/rtc/ice/glib_loop.hpp"
#include "test-support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using platform::rtc::ice::GlibLoop;
using platform::rtc::ice::GlibLoops;

// A source that is ready at every iteration, so that the loop never sleeps: every poll it makes
// has a zero timeout.
struct Spinning {
    GSource source;
    std::atomic<int>* dispatched;
};

gboolean spinning_prepare(GSource*, gint* timeout) {
    *timeout = 0;
    return TRUE;
}
gboolean spinning_check(GSource*) {
    return TRUE;
}
gboolean spinning_dispatch(GSource* source, GSourceFunc, gpointer) {
    reinterpret_cast<Spinning*>(source)->dispatched->fetch_add(1);
    return G_SOURCE_CONTINUE;
}
GSourceFuncs spinning_funcs = {spinning_prepare, spinning_check, spinning_dispatch,
                               nullptr,          nullptr,        nullptr};

gboolean count_readable(gint fd, GIOCondition, gpointer data) {
    uint64_t value = 0;
    EXPECT_EQ(read(fd, &value, sizeof value), static_cast<ssize_t>(sizeof value));
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return G_SOURCE_CONTINUE;
}

// Runs `fn` on the loop's thread and waits for it.
void on_loop(GlibLoop& loop, std::function<void()> fn) {
    std::promise<void> done;
    loop.invoke([&] {
        fn();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

// The loop skips polls that only look whether more came meanwhile; a source that stays ready
// must still not keep a descriptor from being looked at, nor a quiet loop from waking for one.
TEST(GlibLoop, ADescriptorIsServedWhetherTheLoopSleepsOrASourceKeepsItBusy) {
    GlibLoop& loop = GlibLoops::acquire();
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::atomic<int> readable{0};
    GSource* watch = g_unix_fd_source_new(fd, G_IO_IN);
    g_source_set_callback(watch, G_SOURCE_FUNC(count_readable), &readable, nullptr);
    on_loop(loop, [&] { g_source_attach(watch, loop.context()); });

    const uint64_t one = 1;
    ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
    EXPECT_TRUE(test_support::wait_until([&] { return readable.load() == 1; }, 5s));

    std::atomic<int> dispatched{0};
    GSource* spinning = g_source_new(&spinning_funcs, sizeof(Spinning));
    reinterpret_cast<Spinning*>(spinning)->dispatched = &dispatched;
    on_loop(loop, [&] { g_source_attach(spinning, loop.context()); });
    ASSERT_TRUE(test_support::wait_until([&] { return dispatched.load() > 100; }, 5s));
    for (int i = 2; i <= 4; ++i) {
        ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
        EXPECT_TRUE(test_support::wait_until([&] { return readable.load() == i; }, 5s))
            << "the descriptor was not served while another source stayed ready";
    }

    on_loop(loop, [&] {
        g_source_destroy(spinning);
        g_source_destroy(watch);
    });
    g_source_unref(spinning);
    g_source_unref(watch);
    close(fd);
    GlibLoops::release(loop);
}

}  // namespace
