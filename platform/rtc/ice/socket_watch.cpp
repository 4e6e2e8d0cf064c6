/*
 * Arms one GSource per socket of a stream's component, all sharing one Shot through separate
 * heap-allocated shared_ptr copies handed to GLib as callback data. The first source that wakes
 * with G_IO_IN flips the Shot's flag and runs the callback. Every source removes itself after its
 * first dispatch, whatever it saw. disarm destroys and unrefs the sources arm kept, and GLib frees
 * each shared_ptr copy through forget as its source goes.
 */
#include "platform/rtc/ice/socket_watch.hpp"

#include <atomic>
#include <memory>

#include <gio/gio.h>

namespace platform::rtc::ice {
namespace {

// Shared by the sources of one watch: the first socket with data wins.
struct Shot {
    std::atomic<bool> fired{false};
    std::function<void()> arrived;
};

gboolean on_ready(GSocket*, GIOCondition condition, gpointer data) {
    auto& shot = **static_cast<std::shared_ptr<Shot>*>(data);
    // exchange lets only one source of the Shot run arrived, even if several sockets become
    // readable together; a wakeup without G_IO_IN runs nothing but still removes its source.
    if ((condition & G_IO_IN) != 0 && !shot.fired.exchange(true)) {
        shot.arrived();
    }
    return G_SOURCE_REMOVE;
}

void forget(gpointer data) {
    delete static_cast<std::shared_ptr<Shot>*>(data);
}

}  // namespace

void SocketWatch::arm(NiceAgent* agent, guint stream, guint component, GMainContext* context,
                      std::function<void()> arrived) {
    disarm();
    GPtrArray* sockets = nice_agent_get_sockets(agent, stream, component);
    if (sockets == nullptr) {
        return;
    }
    auto shot = std::make_shared<Shot>();
    shot->arrived = std::move(arrived);
    stream_ = stream;
    for (guint i = 0; i < sockets->len; ++i) {
        GSource* source =
            g_socket_create_source(G_SOCKET(g_ptr_array_index(sockets, i)), G_IO_IN, nullptr);
        // Each source holds its own shared_ptr copy, so the Shot outlives disarm until GLib has
        // freed the last source.
        g_source_set_callback(source, G_SOURCE_FUNC(on_ready), new std::shared_ptr<Shot>(shot),
                              forget);
        g_source_attach(source, context);
        sources_.push_back(source);
    }
    g_ptr_array_unref(sockets);
}

void SocketWatch::disarm() {
    for (GSource* source : sources_) {
        g_source_destroy(source);
        g_source_unref(source);
    }
    sources_.clear();
    stream_ = 0;
}

}  // namespace platform::rtc::ice
