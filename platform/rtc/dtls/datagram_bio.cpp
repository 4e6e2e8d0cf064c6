#include "platform/rtc/dtls/datagram_bio.hpp"

#include <algorithm>
#include <cstring>

namespace platform::rtc::dtls {

namespace {

DatagramPort* port_of(BIO* bio) {
    return static_cast<DatagramPort*>(BIO_get_data(bio));
}

int port_write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    if (len <= 0) {
        return 0;
    }
    DatagramPort* port = port_of(bio);
    if (port->send) {
        port->send({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
    }
    return len;
}

int port_read(BIO* bio, char* out, int len) {
    BIO_clear_retry_flags(bio);
    DatagramPort* port = port_of(bio);
    if (port->incoming.empty()) {
        BIO_set_retry_read(bio);
        return -1;
    }
    // Like a datagram socket: a datagram longer than the reader's buffer is cut short.
    size_t n = std::min(port->incoming.size(), static_cast<size_t>(std::max(len, 0)));
    std::memcpy(out, port->incoming.data(), n);
    port->incoming = {};
    return static_cast<int>(n);
}

long port_ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        // Everything else (pending bytes, MTU queries, peer addresses, timeouts) has nothing
        // to report: datagrams leave at once, and the transport sets the MTU itself.
        default:
            return 0;
    }
}

int port_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* datagram_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m =
            BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc datagram port");
        if (m != nullptr) {
            BIO_meth_set_write(m, port_write);
            BIO_meth_set_read(m, port_read);
            BIO_meth_set_ctrl(m, port_ctrl);
            BIO_meth_set_create(m, port_create);
        }
        return m;
    }();
    return method;
}

}  // namespace

BIO* make_datagram_bio(DatagramPort* port) {
    const BIO_METHOD* method = datagram_method();
    if (method == nullptr) {
        return nullptr;
    }
    BIO* bio = BIO_new(method);
    if (bio != nullptr) {
        BIO_set_data(bio, port);
    }
    return bio;
}

}  // namespace platform::rtc::dtls
