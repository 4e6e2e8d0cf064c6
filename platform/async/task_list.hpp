#pragma once
// Task handles collected by many tasks and taken by one. Copies of the handle share one list.
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/async/task.hpp"

namespace platform::async {

// A list of task handles behind a short lock; whoever empties it decides what happens to them.
class TaskList {
  public:
    void push(TaskHandle<void> handle) const {
        std::lock_guard lock(st_->mu);
        st_->handles.push_back(std::move(handle));
    }
    std::vector<TaskHandle<void>> take_all() const {
        std::lock_guard lock(st_->mu);
        return std::exchange(st_->handles, {});
    }
    size_t size() const {
        std::lock_guard lock(st_->mu);
        return st_->handles.size();
    }

  private:
    struct State {
        std::mutex mu;
        std::vector<TaskHandle<void>> handles;
    };
    std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace platform::async
