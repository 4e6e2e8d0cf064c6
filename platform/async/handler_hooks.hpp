#pragma once
// Tells a runtime's worker pool when one of its threads starts and ends running a handler.
//
// Asio includes this header through its handler-tracking hook (ASIO_CUSTOM_HANDLER_TRACKING,
// set for every unit that uses Asio), so it must stand alone: no Asio, nothing to link. Only the
// invocation of a handler is observed; every other tracking point compiles to nothing.
//
// The pool keeps few threads in the io_context so that wake-ups land on warm CPUs; it learns
// from these calls how much of their time its threads spend in handlers (some possibly blocked
// on a lock or a slow call), and lets a parked thread in when they are nearly all busy.

namespace platform::async::detail {

class HandlerObserver {
  public:
    // Called on the observed thread when it starts running a handler, and when it is done.
    // Nested handlers (one run inline inside another) are reported once, outermost.
    virtual void handler_started() noexcept = 0;
    virtual void handler_ended() noexcept = 0;

  protected:
    ~HandlerObserver() = default;
};

// Set on a worker thread for as long as it drives its pool's io_context.
inline thread_local HandlerObserver* t_handler_observer = nullptr;
inline thread_local unsigned t_handler_depth = 0;

// Lives for the duration of one handler invocation.
class HandlerScope {
  public:
    HandlerScope() noexcept {
        if (t_handler_observer != nullptr && t_handler_depth++ == 0) {
            observer_ = t_handler_observer;
            observer_->handler_started();
        }
    }
    ~HandlerScope() {
        if (observer_ != nullptr) {
            t_handler_depth = 0;
            observer_->handler_ended();
        } else if (t_handler_depth > 0) {
            --t_handler_depth;
        }
    }
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;

  private:
    HandlerObserver* observer_ = nullptr;
};

}  // namespace platform::async::detail

// The scope ends with the block that Asio opens around each invocation, which also covers a
// handler that throws.
#define ASIO_HANDLER_INVOCATION_BEGIN(args) \
    ::platform::async::detail::HandlerScope vq_handler_scope_ {}
#define ASIO_HANDLER_INVOCATION_END (void)0

#define ASIO_INHERIT_TRACKED_HANDLER
#define ASIO_ALSO_INHERIT_TRACKED_HANDLER
#define ASIO_HANDLER_TRACKING_INIT (void)0
#define ASIO_HANDLER_LOCATION(loc) (void)0
#define ASIO_HANDLER_CREATION(args) (void)0
#define ASIO_HANDLER_COMPLETION(args) (void)0
#define ASIO_HANDLER_OPERATION(args) (void)0
#define ASIO_HANDLER_REACTOR_REGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_DEREGISTRATION(args) (void)0
#define ASIO_HANDLER_REACTOR_READ_EVENT 0
#define ASIO_HANDLER_REACTOR_WRITE_EVENT 0
#define ASIO_HANDLER_REACTOR_ERROR_EVENT 0
#define ASIO_HANDLER_REACTOR_EVENTS(args) (void)0
#define ASIO_HANDLER_REACTOR_OPERATION(args) (void)0
