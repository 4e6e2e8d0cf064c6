#pragma once
// The task runtime toolkit in one include.
#include "platform/async/channel.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/duration.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/select.hpp"
#include "platform/async/sync.hpp"
#include "platform/async/task.hpp"
#include "platform/async/time.hpp"
#include "platform/async/pool.hpp"
