#pragma once
// A child process with its stdin and stdout on pipes, for driving a test peer line by line.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace rtc_test {

class Subprocess {
  public:
    explicit Subprocess(const std::vector<std::string>& argv);
    // Closes stdin and waits a moment for the child to end, then kills it.
    ~Subprocess();
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    bool running() const { return pid_ > 0; }
    bool write_line(const std::string& line);
    // A line without its end, or none when the child closed its stdout or `limit` passed.
    std::optional<std::string> read_line(std::chrono::milliseconds limit);
    void close_stdin();
    // SIGKILL: the peer vanishes without a word.
    void kill();
    // Waits for the child to end; its exit status, or none after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit);

  private:
    pid_t pid_ = -1;
    int in_ = -1;   // the child's stdin
    int out_ = -1;  // the child's stdout
    std::string buffer_;
};

}  // namespace rtc_test
