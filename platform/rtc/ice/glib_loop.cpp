#include "platform/rtc/ice/glib_loop.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::rtc::ice {
namespace {

size_t max_loops() {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp<size_t>(cores / 2, 2, 4);
}

struct Pool {
    std::mutex mu;
    std::vector<GlibLoop*> loops;  // never freed: their threads run until the process ends
};

Pool& pool() {
    static Pool* p = new Pool();
    return *p;
}

gboolean run_function(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

// GLib polls with a zero timeout whenever a source is ready before the poll. Each datagram that
// arrives makes the flush of what it brought ready, so that poll, a system call per datagram,
// only looks whether more came meanwhile. Skipped, it leaves the descriptors to the next poll,
// which the loop makes as soon as the flush has run; no two polls in a row are skipped, so a
// source that stays ready cannot keep the descriptors from being looked at.
gint poll_skipping_zero_timeout(GPollFD* fds, guint nfds, gint timeout) {
    static thread_local bool skipped = false;
    if (timeout == 0 && !skipped) {
        skipped = true;
        return 0;
    }
    skipped = false;
    return g_poll(fds, nfds, timeout);
}

}  // namespace

GlibLoop::GlibLoop() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    g_main_context_set_poll_func(context_, poll_skipping_zero_timeout);
    std::thread([this] {
        // libnice completes its asynchronous close in the thread-default context.
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
    }).detach();
}

void GlibLoop::invoke(std::function<void()> fn) const {
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, run_function,
                               new std::function<void()>(std::move(fn)), delete_function);
}

void GlibLoop::defer(std::function<void()> fn) const {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_function, new std::function<void()>(std::move(fn)),
                          delete_function);
    g_source_attach(source, context_);
    g_source_unref(source);
}

GlibLoop& GlibLoops::acquire() {
    Pool& p = pool();
    std::lock_guard lock(p.mu);
    auto least = std::min_element(p.loops.begin(), p.loops.end(),
                                  [](auto* a, auto* b) { return a->users_ < b->users_; });
    GlibLoop* chosen = nullptr;
    if (least != p.loops.end() && ((*least)->users_ == 0 || p.loops.size() >= max_loops())) {
        chosen = *least;
    } else {
        chosen = new GlibLoop();
        p.loops.push_back(chosen);
    }
    ++chosen->users_;
    return *chosen;
}

void GlibLoops::release(GlibLoop& loop) {
    std::lock_guard lock(pool().mu);
    --loop.users_;
}

}  // namespace platform::rtc::ice
