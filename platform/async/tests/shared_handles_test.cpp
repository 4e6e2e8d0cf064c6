// Handles that many tasks share: every copy must reach the one state behind it.
#include <string>

#include <gtest/gtest.h>

#include "platform/async/async_shared.hpp"
#include "platform/async/concurrent_map.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/sender_slot.hpp"
#include "platform/async/task_list.hpp"

using namespace platform::async;

// Copies of a ConcurrentMap share one map. Inserting key 1 through the copy returns "a", which the
// original had stored, and update then turns "b" into "b!".
TEST(ConcurrentMap, CopiesShareOneMapAndHandBackWhatWasReplaced) {
    ConcurrentMap<int, std::string> map;
    const auto copy = map;
    EXPECT_EQ(map.insert(1, "a"), std::nullopt);
    EXPECT_EQ(copy.insert(1, "b"), "a");
    EXPECT_TRUE(copy.update(1, [](std::string& v) { v += "!"; }));
    // The closure fails the test if it runs, so this also proves that a missing key skips it.
    EXPECT_FALSE(copy.update(2, [](std::string&) { FAIL() << "absent key updated"; }));
    EXPECT_EQ(map.get(1), "b!");
    map.insert(2, "c");
    EXPECT_EQ(copy.remove(2), "c");
    EXPECT_EQ(copy.remove(2), std::nullopt);
    auto all = map.take_all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0], (std::pair<int, std::string>{1, "b!"}));
    // take_all through the original emptied the map that the copy also sees.
    EXPECT_TRUE(copy.empty());
}

TEST(SharedSenderSlot, ClearingOneCopyClosesTheQueueForAll) {
    auto [tx, rx] = unbounded_channel<int>();
    SharedSenderSlot<int> slot(std::move(tx));
    const auto copy = slot;
    EXPECT_TRUE(copy.send(7));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, 7);
    // Clearing through one copy empties the slot for every copy. It held the only sender, so the
    // receiver reports Closed rather than an empty queue.
    slot.clear();
    EXPECT_FALSE(copy.is_set());
    EXPECT_FALSE(copy.send(8));
    // The slot held the last sender: the receiver sees the queue end.
    auto ended = rx.try_recv();
    ASSERT_FALSE(ended.has_value());
    EXPECT_EQ(ended.error(), TryRecvError::Closed);
    // A default-constructed slot holds no sender, so send reports false.
    EXPECT_FALSE(SharedSenderSlot<int>().send(1));
}

TEST(SharedHandles, TaskListAndAsyncSharedReachOneState) {
    auto runtime = Runtime::create(1);
    TaskList list;
    const auto list_copy = list;
    // Tasks pushed through either copy land in one list, so take_all through the copy leaves the
    // original with size 0.
    list.push(runtime->spawn([]() -> Task<void> { co_return; }()));
    list_copy.push(runtime->spawn([]() -> Task<void> { co_return; }()));
    EXPECT_EQ(list.size(), 2u);
    EXPECT_EQ(list_copy.take_all().size(), 2u);
    EXPECT_EQ(list.size(), 0u);

    AsyncShared<int> shared(1);
    const auto shared_copy = shared;
    // The coroutine gets its own copy of the handle, yet its increment is what the original reads
    // as 2. The guard is released when the coroutine ends, before block_on returns, so try_lock
    // below succeeds.
    runtime->block_on([](AsyncShared<int> s) -> Task<void> {
        auto guard = co_await s.lock();
        *guard += 1;
        // While one user holds it, nobody else may take it.
        EXPECT_FALSE(s.try_lock().has_value());
    }(shared_copy));
    auto guard = shared.try_lock();
    ASSERT_TRUE(guard.has_value());
    EXPECT_EQ(**guard, 2);
}
