#pragma once
// Where the module's tunnel tests still look for the loopback pair; it lives in the shared
// test-support library now, and this name goes once those tests include it from there.
#include "test-support/loopback.hpp"

namespace platform::async {
namespace test = ::test_support;
}  // namespace platform::async
