// A child with a process group of its own takes its helpers with it when it ends: nothing of the
// group is left running, and a folder the helpers wrote into can be removed completely.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test-support/child_process.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

size_t entries_in(const fs::path& dir) {
    size_t n = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        ++n;
    }
    return n;
}

// A shell that starts three helpers writing files into `dir` without pause, says "ready", then
// either stays or leaves its helpers behind.
std::vector<std::string> writing_family(const fs::path& dir, bool leader_stays) {
    const std::string script =
        "for i in 1 2 3; do (n=0; while :; do n=$((n+1)); mkdir -p \"$0/d$i\"; "
        "echo x > \"$0/d$i/f$n\"; done) & done; echo ready; " +
        std::string(leader_stays ? "exec sleep 600" : "exit 0");
    return {"/bin/sh", "-c", script, dir.string()};
}

TEST(ChildProcessGroup, EndingTheChildEndsEveryProcessOfItsGroup) {
    struct Case {
        const char* name;
        bool leader_stays;   // else the shell is gone at once and only its helpers write
        bool explicit_kill;  // else the child is only destroyed
    };
    const Case cases[] = {
        {"killed while it runs", true, true},
        {"destroyed after it left its helpers behind", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::optional<pid_t> group;
        {
            ChildProcess family(writing_family(dir.path(), c.leader_stays), ProcessGroup::Own);
            ASSERT_TRUE(family.running());
            group = family.own_group();
            ASSERT_TRUE(group.has_value());
            ASSERT_EQ(family.read_line(std::chrono::seconds(10)), "ready");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            ASSERT_GT(entries_in(dir.path()), 0u) << "the helpers wrote nothing";
            if (c.explicit_kill) {
                family.kill();
                EXPECT_FALSE(family.own_group().has_value());
            }
        }
        errno = 0;
        EXPECT_EQ(::kill(-*group, 0), -1);
        EXPECT_EQ(errno, ESRCH) << "a process of the group is still there";
        const size_t written = entries_in(dir.path());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(entries_in(dir.path()), written) << "something still writes";
        std::error_code removal;
        fs::remove_all(dir.path(), removal);
        EXPECT_FALSE(removal) << removal.message();
        EXPECT_FALSE(fs::exists(dir.path()));
    }
}

}  // namespace
}  // namespace test_support
