/*
 * Drives a python3 child process with one JSON command per line: call writes a command, waits up
 * to 20 seconds for the next line as its reply, and throws when the child is gone, silent, or
 * replies with an "error" member. connect_as builds a connect_as command from the wanted blocks
 * and turns the hex strings of the reply back into bytes. from_hex and to_hex convert between
 * bytes and lowercase hex. One instance keeps one child for its lifetime.
 */
#pragma once
// ConnectAs blocks and sealed credentials blobs made by python3-cryptography, an implementation
// independent of the module's, run as a child process (credential_vectors.py beside this file).
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "test-support/child_process.hpp"

namespace test_support {

class CredentialVectors {
  public:
    CredentialVectors()
        : child_({"/usr/bin/python3",
                  (source_root() / "velmora-qor-webrtc/tests/support/credential_vectors.py")
                      .string()}) {}

    nlohmann::json call(const nlohmann::json& command) {
        // A failed write means the child can no longer be reached.
        if (!child_.write_line(command.dump())) {
            throw std::runtime_error("the vector maker is gone");
        }
        auto line = child_.read_line(std::chrono::seconds(20));
        if (!line) {
            throw std::runtime_error("the vector maker did not answer");
        }
        // A reply that is not valid JSON makes parse throw.
        auto reply = nlohmann::json::parse(*line);
        if (reply.contains("error")) {
            throw std::runtime_error("vector maker: " + reply["error"].get<std::string>());
        }
        return reply;
    }

    struct Block {
        std::string plaintext;
        // Sent as is for every block unless the test sets another fault.
        std::string fault = "none";
    };
    struct Blocks {
        std::string pem;
        std::vector<std::string> blocks;  // connect_as_payload_len, point, nonce, ciphertext
    };
    // Blocks sealed to one fresh server key under the given HKDF info.
    Blocks connect_as(const std::string& label, const std::vector<Block>& wanted) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& b : wanted) {
            list.push_back({{"plaintext", b.plaintext}, {"fault", b.fault}});
        }
        auto reply = call({{"cmd", "connect_as"}, {"label", label}, {"blocks", list}});
        Blocks out{reply["pem"].get<std::string>(), {}};
        for (const auto& hex : reply["blocks"]) {
            out.blocks.push_back(from_hex(hex.get<std::string>()));
        }
        return out;
    }

    static std::string from_hex(const std::string& hex) {
        std::string out;
        // Reads two digits at a time; an odd last digit is dropped, so "abc" gives the one byte
        // 0xab, and a non-hex pair makes stoi throw.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        return out;
    }
    static std::string to_hex(const std::string& bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned char c : bytes) {
            // High nibble first, so byte 0x3f gives "3f".
            out += kDigits[c >> 4];
            out += kDigits[c & 0x0F];
        }
        return out;
    }

  private:
    ChildProcess child_;
};

}  // namespace test_support
