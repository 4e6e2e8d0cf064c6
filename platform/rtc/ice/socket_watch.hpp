#pragma once
// Tells when something reaches one of a stream's sockets. libnice consumes the STUN it receives,
// the answers to our consent checks included, without showing it to the application; watching
// the sockets while an answer is awaited is how the agent learns that one came. On a relayed
// pair the TURN server's own answers reach the same sockets: they count as well, which can delay
// noticing a vanished peer by one check at the rare moments the server refreshes something.
#include <functional>
#include <vector>

#include <nice/agent.h>

namespace platform::rtc::ice {

class SocketWatch {
  public:
    SocketWatch() = default;
    ~SocketWatch() { disarm(); }
    SocketWatch(const SocketWatch&) = delete;
    SocketWatch& operator=(const SocketWatch&) = delete;

    // Watches every socket of the stream's component on `context`; `arrived` runs there, once,
    // when data is waiting on any of them. Replaces an earlier watch.
    void arm(NiceAgent* agent, guint stream, guint component, GMainContext* context,
             std::function<void()> arrived);
    // Any thread but the context's; `arrived` may still be running when it returns.
    void disarm();
    bool armed() const { return !sources_.empty(); }
    guint stream() const { return stream_; }

  private:
    std::vector<GSource*> sources_;
    guint stream_ = 0;
};

}  // namespace platform::rtc::ice
