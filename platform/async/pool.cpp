#include "platform/async/pool.hpp"

#include <thread>

namespace platform::async {

DetachedThreads::DetachedThreads(size_t threads) : work_(io_.get_executor()) {
    for (size_t i = 0; i < threads; ++i) {
        // No catch around run(): what the functions throw stays inside run_on, and an unwind that
        // ends the thread must reach the thread's own start to end it cleanly.
        std::thread([this] { io_.run(); }).detach();
    }
}

}  // namespace platform::async
