#pragma once
// Every test that needs a runtime gets its own and shuts it down when it ends: worker threads
// left over from one test would make the fork-based death tests of others hang.
#include <memory>

#include <gtest/gtest.h>

#include "platform/async/runtime.hpp"

namespace test_support {

using namespace velmora_qor_webrtc;

class WithRuntime : public ::testing::Test {
  protected:
    void SetUp() override { current() = platform::async::Runtime::create(2); }
    void TearDown() override {
        current()->shutdown(platform::async::Duration::from_secs(5));
        current().reset();
    }

  public:
    static std::shared_ptr<platform::async::Runtime>& current() {
        static std::shared_ptr<platform::async::Runtime> rt;
        return rt;
    }
};

inline std::shared_ptr<platform::async::Runtime> rt() {
    return WithRuntime::current();
}

}  // namespace test_support
