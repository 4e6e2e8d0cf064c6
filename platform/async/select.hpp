#pragma once
// Fair selection across several sources. It only waits for readiness and reports which source
// is ready; the caller then takes the item without waiting, so a selection that is cancelled or
// that another source wins never consumes anything.
#include <functional>
#include <mutex>
#include <vector>

#include "platform/async/channel.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
#include "platform/async/wait_list.hpp"

namespace platform::async {

struct SelectSource {
    std::mutex* mu;
    WaitList* waiters;
    std::function<bool()> ready_locked;  // evaluated under *mu
};

template <class T>
SelectSource source(const Receiver<T>& rx) {
    return {&rx.mutex(), &rx.waiters(), [&rx] { return rx.ready_locked(); }};
}
SelectSource source(const Notify& n);
SelectSource source(const CancellationToken& t);

// Index of a ready source. Sources are tried from a random start so that a busy one cannot
// starve the others.
Task<size_t> select_ready(std::vector<SelectSource> sources);
// The same, starting at a given index (for deterministic tests).
Task<size_t> select_ready_from(std::vector<SelectSource> sources, size_t start);

}  // namespace platform::async
