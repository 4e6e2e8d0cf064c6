#pragma once
// A replaceable handler that any thread may set, clear or call. A call runs the handler from a
// copy of its pointer, so the handler may replace or clear its own slot while it runs.
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace platform::rtc {

template <class... Args>
class HandlerSlot {
  public:
    using Handler = std::function<void(Args...)>;

    void set(Handler handler) {
        auto next = handler ? std::make_shared<const Handler>(std::move(handler)) : nullptr;
        {
            std::lock_guard lock(mu_);
            handler_.swap(next);
        }
        // The previous handler goes outside the lock: its captures may own what takes it again.
    }
    void clear() { set(nullptr); }
    bool is_set() const {
        std::lock_guard lock(mu_);
        return handler_ != nullptr;
    }
    std::shared_ptr<const Handler> load() const {
        std::lock_guard lock(mu_);
        return handler_;
    }
    // False when no handler was set.
    template <class... CallArgs>
    bool invoke(CallArgs&&... args) const {
        auto handler = load();
        if (!handler) {
            return false;
        }
        (*handler)(std::forward<CallArgs>(args)...);
        return true;
    }

  private:
    mutable std::mutex mu_;
    std::shared_ptr<const Handler> handler_;
};

}  // namespace platform::rtc
