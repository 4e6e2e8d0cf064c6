#pragma once
// What the targets that drive tasks share: they run on an io_context that the fuzzing thread
// drives itself, and connections come from one listener that lives for the whole run. Handing
// each input to a runtime thread (whose frees then land after the input, so that libFuzzer runs a
// leak pass for it), opening a listener per input and Nagle's holding back of small segments cost
// far more than the code under test.
#include <exception>
#include <optional>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>

#include "fuzz/fuzz_check.hpp"
#include "platform/async/task.hpp"

namespace fuzz_support {

class LocalLoop {
  public:
    asio::io_context& io() { return io_; }

    // Runs `task` and everything it started until no work is left, so that no task of one input
    // is still running when the next one begins. An exception of the task is rethrown.
    template <class T>
    T run(platform::async::Task<T> task) {
        std::optional<T> value;
        std::exception_ptr failure;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T v) {
            failure = e;
            if (!e) {
                value.emplace(std::move(v));
            }
        });
        drive();
        if (failure) {
            std::rethrow_exception(failure);
        }
        FUZZ_CHECK(value.has_value());
        return std::move(*value);
    }

    void run(platform::async::Task<void> task) {
        bool finished = false;
        std::exception_ptr failure;
        asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e) {
            failure = e;
            finished = true;
        });
        drive();
        if (failure) {
            std::rethrow_exception(failure);
        }
        FUZZ_CHECK(finished);
    }

    // A fresh connection: the client and the socket the listener accepted for it. On loopback
    // both ends exist once connect returns, so neither call waits. Small writes leave at once.
    std::pair<asio::ip::tcp::socket, asio::ip::tcp::socket> connect() {
        if (!acceptor_) {
            acceptor_.emplace(io_, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        }
        asio::ip::tcp::socket client(io_);
        client.connect(acceptor_->local_endpoint());
        asio::ip::tcp::socket accepted = acceptor_->accept();
        client.set_option(asio::ip::tcp::no_delay(true));
        accepted.set_option(asio::ip::tcp::no_delay(true));
        return {std::move(client), std::move(accepted)};
    }

  private:
    void drive() {
        io_.restart();
        io_.run();
    }

    asio::io_context io_;
    std::optional<asio::ip::tcp::acceptor> acceptor_;  // opened by the first connect
};

}  // namespace fuzz_support
