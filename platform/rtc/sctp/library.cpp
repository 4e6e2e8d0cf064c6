#include "platform/rtc/sctp/library.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/log/library_bridges.hpp"
#include "platform/rtc/sctp/crc32c.hpp"
#include "platform/rtc/sctp/registry.hpp"
#include "platform/rtc/sctp/sack_coalescer.hpp"

namespace platform::rtc::sctp::detail {

namespace {

using Clock = std::chrono::steady_clock;

// usrsctp's own timer thread ticks at this rate too.
constexpr auto kTick = std::chrono::milliseconds(10);
// Closed associations still have timers to run (freeing endpoints); keep ticking this long after
// the last association is gone before the thread parks.
constexpr auto kIdleGrace = std::chrono::seconds(5);

int conn_output(void* addr, void* buffer, size_t length, uint8_t /*tos*/, uint8_t /*set_df*/) {
    // The DTLS layer below authenticates every record, so a corrupted packet never reaches us:
    // checking the CRC32c of incoming packets is wasted work. Offload turns off both directions,
    // so outgoing packets get theirs here, where peers still verify it.
    fill_checksum({static_cast<uint8_t*>(buffer), length});
    auto key = reinterpret_cast<Key>(addr);
    std::span<const uint8_t> packet(static_cast<const uint8_t*>(buffer), length);
    if (LibraryClient* own = OwnCall::current(key)) {
        own->on_library_packet(packet, true);
    } else if (auto client = registry_find(key)) {
        client->on_library_packet(packet, false);
    }
    return 0;
}

void apply_tuning() {
    usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_sendspace(kSocketBufferSize);
    usrsctp_sysctl_set_sctp_recvspace(kSocketBufferSize);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    // One SACK of ours may stand for up to kSackCoalesceLimit of them (two packets each); a
    // burst limit below what it frees would also shrink the sender's congestion window to it.
    usrsctp_sysctl_set_sctp_max_burst_default(2 * kSackCoalesceLimit);
    // A full receive window of small chunks exceeds the default of 512 and would be dropped.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(8192);
    // One AF_CONN address per association: nothing marks congestion in an IP header for us,
    // there are no addresses to reconfigure, and DTLS authenticates every packet.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_auto_asconf(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    // Data channels need partial reliability and stream reset.
    usrsctp_sysctl_set_sctp_pr_enable(1);
    usrsctp_sysctl_set_sctp_reconfig_enable(1);
}

// Drives usrsctp's timers. usrsctp_finish is never called: it refuses while any endpoint still
// lingers after its close, and the library is not made to start again after it; its state stays
// reachable from its globals for the rest of the process.
class Library {
  public:
    static Library& instance() {
        static Library* lib = new Library;  // outlives every static destructor
        return *lib;
    }

    void acquire() {
        std::lock_guard lock(mu_);
        if (!ticker_.joinable()) {
            ticker_ = std::thread([this] { run(); });
        }
        ++users_;
        cv_.notify_all();
    }

    void release() {
        std::lock_guard lock(mu_);
        if (--users_ == 0) {
            idle_since_ = Clock::now();
        }
    }

  private:
    Library() {
        usrsctp_init_nothreads(0, conn_output, platform::log::usrsctp_debug_printf);
        apply_tuning();
    }

    void run() {
        auto last = Clock::now();
        for (;;) {
            {
                std::unique_lock lock(mu_);
                if (users_ == 0 && Clock::now() - idle_since_ > kIdleGrace) {
                    cv_.wait(lock, [this] { return users_ > 0; });
                    last = Clock::now();  // nothing was alive to need the time in between
                }
            }
            std::this_thread::sleep_for(kTick);
            auto now = Clock::now();
            auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
            if (elapsed.count() > 0) {
                usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
                last += elapsed;
            }
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    size_t users_ = 0;
    Clock::time_point idle_since_ = Clock::now();
    std::thread ticker_;  // runs for the rest of the process
};

template <class Deliver>
void to_client(void* ulp_info, Deliver deliver) {
    auto key = reinterpret_cast<Key>(ulp_info);
    if (LibraryClient* own = OwnCall::current(key)) {
        deliver(*own, true);
    } else if (auto client = registry_find(key)) {
        deliver(*client, false);
    }
}

}  // namespace

LibraryUse::LibraryUse() {
    Library::instance().acquire();
}

LibraryUse::~LibraryUse() {
    Library::instance().release();
}

int receive_callback(struct socket*, union sctp_sockstore, void* data, size_t length,
                     struct sctp_rcvinfo info, int flags, void* ulp_info) {
    Received item;
    item.data.reset(data);
    if (data == nullptr) {
        return 1;  // end of the association's data; its notifications say why
    }
    item.size = length;
    item.stream = info.rcv_sid;
    item.ppid = ntohl(info.rcv_ppid);
    item.notification = (flags & MSG_NOTIFICATION) != 0;
    item.end_of_record = (flags & MSG_EOR) != 0;
    to_client(ulp_info,
              [&](LibraryClient& c, bool own) { c.on_library_received(std::move(item), own); });
    return 1;
}

int send_callback(struct socket*, uint32_t free_bytes, void* ulp_info) {
    to_client(ulp_info,
              [&](LibraryClient& c, bool own) { c.on_library_send_space(free_bytes, own); });
    return 0;
}

}  // namespace platform::rtc::sctp::detail
