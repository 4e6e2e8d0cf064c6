#pragma once
// Monotonic and wall clocks behind an interface, so that rules of 5 s, 60 s or 300 s can be
// tested by advancing a manual clock instead of waiting.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/async/duration.hpp"
#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

using Instant = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

// Saturating: never wraps past the largest instant.
Instant add(Instant t, Duration d);
// Zero when `later` is not after `earlier`.
Duration elapsed_between(Instant earlier, Instant later);

class Clock {
  public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    virtual WallTime wall_now() const = 0;
    // Suspends the calling task until the clock reaches `deadline`.
    virtual Task<void> sleep_until(Instant deadline) = 0;

    Task<void> sleep(Duration d) { return sleep_until(add(now(), d)); }
    Duration elapsed_since(Instant t) const { return elapsed_between(t, now()); }

    // The process clock.
    static std::shared_ptr<Clock> system();
};

// A clock that moves only when told to.
class ManualClock : public Clock {
  public:
    ManualClock();
    Instant now() const override;
    WallTime wall_now() const override;
    Task<void> sleep_until(Instant deadline) override;
    void advance(Duration d);
    void set_wall(WallTime t);
    // Sleeps now waiting: a test steps the clock once the code under test has read it and waits.
    size_t sleepers() const;

  private:
    mutable std::mutex mu_;
    Instant mono_;
    WallTime wall_;
    WaitList sleepers_;
};

// Interval's ticks on a Clock: the first tick completes at once, and a late tick puts the next
// one a whole period after it instead of letting ticks bunch up.
class ClockInterval {
  public:
    ClockInterval(std::shared_ptr<Clock> clock, Duration period);
    Task<void> tick();

  private:
    std::shared_ptr<Clock> clock_;
    Duration period_;
    std::optional<Instant> next_;
};

}  // namespace platform::async
