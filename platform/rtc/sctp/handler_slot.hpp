#pragma once
// One replaceable handler per event kind. The handler runs from a copy, so it may replace or
// clear its own slot while it runs without destroying the function that is executing.
#include <functional>
#include <utility>

namespace platform::rtc::sctp {

template <class... Args>
class HandlerSlot {
  public:
    using Handler = std::function<void(Args...)>;

    void set(Handler handler) { handler_ = std::move(handler); }
    void clear() { handler_ = nullptr; }
    bool is_set() const { return static_cast<bool>(handler_); }

    // Returns false when no handler was set.
    template <class... CallArgs>
    bool invoke(CallArgs&&... args) const {
        if (!handler_) {
            return false;
        }
        Handler copy = handler_;
        copy(std::forward<CallArgs>(args)...);
        return true;
    }

  private:
    Handler handler_;
};

}  // namespace platform::rtc::sctp
