#pragma once
// Child processes in tests: a program driven line by line over its stdin and stdout (the aiortc
// peer, the HTTPS stand-in), a program run to its end (openssl, curl), and checks re-run in a
// child of the test itself.
#include <sys/types.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace test_support {

// A child that starts helpers of its own (a browser) gets a process group of its own, so that
// ending it ends them too: helpers left running go on writing into files the test removes.
enum class ProcessGroup { Shared, Own };

class ChildProcess {
  public:
    // Starts argv[0] (a full path) with its stdin and stdout on pipes; a write to a child that
    // has gone fails instead of ending the test program.
    explicit ChildProcess(const std::vector<std::string>& argv,
                          ProcessGroup group = ProcessGroup::Shared);
    // Closes stdin and waits a moment for the child to end, then kills it (with its whole group,
    // when it has one of its own).
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool running() const { return pid_ > 0; }
    bool write_line(const std::string& line);
    // A line without its end, or none when the child closed its stdout or `limit` passed.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    void close_stdin();
    // SIGKILL: the peer vanishes without a word. With a group of its own, every process of the
    // group is killed, and it returns once none of them is left.
    void kill();
    // The child's process group when it has one of its own, else none.
    std::optional<pid_t> own_group() const { return group_; }
    // Waits for the child to end; its exit status, or none after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    // Kills every process of the group, the first one included, and reaps them.
    void end_group();

    pid_t pid_ = -1;
    std::optional<pid_t> group_;
    int in_ = -1;   // the child's stdin
    int out_ = -1;  // the child's stdout
    std::string buffer_;
};

// Runs a program with its output discarded; true when it exits with 0.
bool run_quietly(const std::vector<std::string>& argv);

// Checks that need state a process has only once (its logger, for one) run in a child process:
// the test re-executed alone, which passes only when the checks in it raise no failure. The child
// leaves with _Exit: the parent's static objects and exit handlers are not the child's to run.
template <class F>
void in_child_process(F body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            body();
            std::fflush(nullptr);
            std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// A fresh directory under the system's temporary one, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The source tree: $VQ_SOURCE_DIR, else the one named in the CMakeCache.txt of the build tree
// that holds this test executable.
std::filesystem::path source_root();

// A file that comes with this library (the scripts its child processes run).
std::filesystem::path support_file(std::string_view name);

}  // namespace test_support
