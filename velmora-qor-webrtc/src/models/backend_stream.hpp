#pragma once
// The stream a connection's backend task writes to. Backends differ (a plain TCP target, guacd, a
// database proxy), so the task sees only this interface; the TCP form keeps its two directions
// apart so that the outbound task can read while the backend task writes and half-closes.
#include <cstdint>
#include <optional>
#include <span>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <tl/expected.hpp>

#include "platform/async/task.hpp"

namespace velmora_qor_webrtc {

template <class T>
using IoResult = tl::expected<T, std::error_code>;

enum class BackendStreamErrc {
    WriteZero = 1,
    ReadHalfUnavailable = 2,
};
const std::error_category& backend_stream_category();
std::error_code make_error_code(BackendStreamErrc e);

class BackendStream {
  public:
    virtual ~BackendStream() = default;
    // Each completes with the count moved (reads: 0 at end of stream) or an I/O error; a
    // cancelled task ends with asio's operation_aborted exception instead.
    virtual platform::async::Task<IoResult<size_t>> read_some(std::span<uint8_t> buf) = 0;
    virtual platform::async::Task<IoResult<size_t>> write_some(std::span<const uint8_t> buf) = 0;
    // What the stream takes at once without waiting: 0 when it would have to wait, has failed,
    // or cannot write without waiting at all (the caller then writes by write_some).
    virtual size_t write_now(std::span<const uint8_t> /*buf*/) { return 0; }
    virtual platform::async::Task<IoResult<void>> flush() = 0;
    // Ends the write direction; the stream stays readable.
    virtual platform::async::Task<IoResult<void>> shutdown_write_half() = 0;
};

class TcpReadHalf {
  public:
    explicit TcpReadHalf(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}
    platform::async::Task<IoResult<size_t>> read_some(std::span<uint8_t> buf);
    // Ends a pending read with operation_aborted; call it on the thread that reads.
    void cancel_read();

  private:
    asio::ip::tcp::socket socket_;
};

// Writes on a descriptor of its own that stays out of the reactor except while a write waits for
// room: registered all the time, it would hear of every incoming byte as well, and each arrival
// would queue a second, empty reactor event beside the read half's, which sends the read itself to
// another worker thread. Ends the socket's write direction when dropped, unless that already
// happened.
class TcpWriteHalf {
  public:
    // Takes the socket's descriptor over.
    explicit TcpWriteHalf(asio::ip::tcp::socket socket);
    TcpWriteHalf(asio::any_io_executor executor, asio::ip::tcp protocol, int fd)
        : executor_(std::move(executor)), protocol_(protocol), fd_(fd) {}
    TcpWriteHalf(TcpWriteHalf&& other) noexcept;
    TcpWriteHalf& operator=(TcpWriteHalf&&) = delete;
    ~TcpWriteHalf();

    platform::async::Task<IoResult<size_t>> write_some(std::span<const uint8_t> buf);
    // One send that never waits; 0 when the socket has no room or an error (the next write_some
    // reports it).
    size_t write_now(std::span<const uint8_t> buf);
    // One shutdown call for the write direction, without waiting; "not connected" counts as done.
    IoResult<void> shutdown_write();

  private:
    asio::any_io_executor executor_;
    asio::ip::tcp protocol_ = asio::ip::tcp::v4();
    int fd_ = -1;
    bool shutdown_on_drop_ = true;
};

// Each half gets a descriptor of its own over the same connection (a duplicated one), so two
// tasks on different threads never share one socket object.
tl::expected<std::pair<TcpReadHalf, TcpWriteHalf>, std::error_code> split_tcp(
    asio::ip::tcp::socket socket);

class TcpHalvesStream final : public BackendStream {
  public:
    TcpHalvesStream(std::optional<TcpReadHalf> read, TcpWriteHalf write)
        : read_(std::move(read)), write_(std::move(write)) {}

    platform::async::Task<IoResult<size_t>> read_some(std::span<uint8_t> buf) override;
    platform::async::Task<IoResult<size_t>> write_some(std::span<const uint8_t> buf) override;
    size_t write_now(std::span<const uint8_t> buf) override { return write_.write_now(buf); }
    // Writes go straight to the socket, so there is nothing to flush.
    platform::async::Task<IoResult<void>> flush() override;
    platform::async::Task<IoResult<void>> shutdown_write_half() override;

  private:
    std::optional<TcpReadHalf> read_;
    TcpWriteHalf write_;
};

}  // namespace velmora_qor_webrtc

template <>
struct std::is_error_code_enum<velmora_qor_webrtc::BackendStreamErrc> : std::true_type {};
