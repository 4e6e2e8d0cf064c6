#pragma once
// Where the module's router tests still look for the HTTPS stand-in; it lives in the shared
// test-support library now, and this name goes once those tests include it from there.
#include "test-support/child_process.hpp"
#include "test-support/https_stand_in.hpp"

namespace platform::http {
namespace testing = ::test_support;
}  // namespace platform::http
