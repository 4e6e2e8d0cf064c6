/*
 * Runs helper programs for tests. ChildProcess spawns one with its stdin and stdout on pipes and,
 * for ProcessGroup::Own, in a process group of its own that is killed and reaped as a whole.
 * run_quietly runs a program to its end. The destructor closes stdin, waits, kills, and then ends
 * the group. TempDir, source_root and support_file make or find the paths tests use.
 */
#include "test-support/child_process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace test_support {

namespace {

// How long the processes of a killed group may take to die and be reaped.
constexpr auto kGroupEndLimit = std::chrono::seconds(10);

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ProcessGroup group) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the pipes out of other children; dup2 onto stdin and stdout clears the flag
    // on the child's copies. If a pipe cannot be made, pid_ stays -1 and running() is false.
    if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (group == ProcessGroup::Own) {
        // Helpers whose parent dies go to the nearest subreaper: with the test process as one,
        // they become its children and are reaped here (the container's first process may never
        // reap them).
        (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
        // Group 0 makes the child leader of a new group whose id is its own pid, which is why
        // group_ takes pid_ below.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    if (posix_spawn(&pid_, args[0], &actions, &attributes, args.data(), environ) != 0) {
        pid_ = -1;
    } else if (group == ProcessGroup::Own) {
        group_ = pid_;
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    // The child's ends are closed just above, so a read on out_ reports end of file once the child
    // has exited.
    in_ = to_child[1];
    out_ = from_child[0];
    // This setting is process-wide and outlasts the object.
    signal(SIGPIPE, SIG_IGN);
}

ChildProcess::~ChildProcess() {
    // Closing stdin first lets a child that reads until end of file leave on its own within the
    // wait. end_group runs even when the child ended by itself, to kill helpers still in its
    // group.
    close_stdin();
    if (pid_ > 0 && !wait(std::chrono::seconds(5))) {
        kill();
    }
    end_group();
    if (out_ >= 0) {
        ::close(out_);
    }
}

bool ChildProcess::write_line(const std::string& line) {
    std::string data = line + "\n";
    size_t done = 0;
    // The loop covers partial writes. After close_stdin, in_ is -1 and the call returns false.
    while (in_ >= 0 && done < data.size()) {
        ssize_t n = ::write(in_, data.data() + done, data.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return done == data.size();
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // buffer_ keeps what followed the first newline, so one read holding two lines serves two
        // calls.
        if (auto end = buffer_.find('\n'); end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || out_ < 0) {
            return std::nullopt;
        }
        pollfd p{out_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top, where the time left is recomputed
        // and ends the loop at zero.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char chunk[65536];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        // On end of file, any unfinished line left in buffer_ is not returned.
        if (n <= 0) {
            return std::nullopt;
        }
        buffer_.append(chunk, static_cast<size_t>(n));
    }
}

void ChildProcess::close_stdin() {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
}

void ChildProcess::kill() {
    if (group_) {
        end_group();
    } else if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(5));
    }
}

void ChildProcess::end_group() {
    if (!group_) {
        return;
    }
    const pid_t group = *group_;
    const auto deadline = std::chrono::steady_clock::now() + kGroupEndLimit;
    // SIGKILL is sent on every pass, so a process that joined the group after an earlier pass
    // still gets it.
    for (;;) {
        (void)::kill(-group, SIGKILL);
        int status = 0;
        // This reaps our children in the group: the first process and, with the test as subreaper,
        // orphaned helpers. Reaping the first one sets pid_ to -1.
        for (pid_t reaped; (reaped = waitpid(-group, &status, WNOHANG)) > 0;) {
            if (reaped == pid_) {
                pid_ = -1;
            }
        }
        // Gone for good: no process of the group left, not even one waiting to be reaped.
        if (::kill(-group, 0) != 0 && errno == ESRCH) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << "processes of group " << group << " are still there after "
                          << kGroupEndLimit.count() << " s";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Reset even after a timeout, so the destructor's call after kill() does nothing.
    group_.reset();
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
        int status = 0;
        // The status is waitpid's raw value, for WIFEXITED and WEXITSTATUS. Once the child is
        // reaped, pid_ is -1 and a later wait returns none.
        pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            pid_ = -1;
            return status;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

bool run_quietly(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // stdin is inherited; only stdout and stderr are discarded.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TempDir::TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "vq-test-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so templ names the new directory.
    if (mkdtemp(templ.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = templ;
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::filesystem::path source_root() {
    namespace fs = std::filesystem;
    if (const char* dir = std::getenv("VQ_SOURCE_DIR")) {
        return dir;
    }
    // Walks from the executable's directory towards the root. At a level without CMakeCache.txt
    // the ifstream fails and getline reads nothing.
    for (fs::path p = fs::read_symlink("/proc/self/exe").parent_path(); !p.empty();
         p = p.parent_path()) {
        std::ifstream cache(p / "CMakeCache.txt");
        for (std::string line; std::getline(cache, line);) {
            const std::string key = "CMAKE_HOME_DIRECTORY:INTERNAL=";
            if (line.rfind(key, 0) == 0) {
                return line.substr(key.size());
            }
        }
        // The root's parent is the root itself, so without this check the loop would never end.
        if (p == p.root_path()) {
            break;
        }
    }
    throw std::runtime_error("cannot find the source tree; set VQ_SOURCE_DIR");
}

std::filesystem::path support_file(std::string_view name) {
    return std::filesystem::path(TEST_SUPPORT_DIR) / name;
}

}  // namespace test_support
