#pragma once
// GLib main loops on threads of their own, for libnice's sockets and timers. Their threads only
// run libnice and hand results to Asio; they never wait for an Asio thread.
//
// A few loops serve all agents of the process: enough that two busy peer connections in one
// process receive in parallel, few enough that many connections cost no thread each. The loops
// start on first use and run until the process ends.
#include <functional>

#include <glib.h>

namespace platform::rtc::ice {

class GlibLoop {
  public:
    GlibLoop();
    GlibLoop(const GlibLoop&) = delete;
    GlibLoop& operator=(const GlibLoop&) = delete;

    GMainContext* context() const { return context_; }
    // Runs `fn` on the loop's thread: at once when called there, else at its next iteration.
    void invoke(std::function<void()> fn) const;
    // Runs `fn` on the loop's thread at a later iteration, never from inside the caller: a
    // libnice callback may be on the stack.
    void defer(std::function<void()> fn) const;

  private:
    friend class GlibLoops;
    GMainContext* context_;
    GMainLoop* loop_;
    int users_ = 0;  // guarded by the pool's mutex
};

class GlibLoops {
  public:
    // The least busy loop, started if need be. Give it back with `release`.
    static GlibLoop& acquire();
    static void release(GlibLoop& loop);
};

}  // namespace platform::rtc::ice
