/*
 * Runs the helper script h264_stream.py under python3 to write an H.264 stream into a temporary
 * file, then reads it back unit by unit and removes the file.
 */
#include "test-support/video_setup.hpp"

#include <unistd.h>

#include <fstream>
#include <string>

#include "test-support/child_process.hpp"

namespace test_support {

std::vector<std::vector<uint8_t>> encode_h264(size_t frames, int width, int height) {
    auto path = std::filesystem::temp_directory_path() /
                ("vq-h264-" + std::to_string(::getpid()) + "-" + std::to_string(frames) + ".bin");
    std::vector<std::vector<uint8_t>> out;
    if (!run_quietly({"/usr/bin/python3", support_file("h264_stream.py").string(), path.string(),
                      std::to_string(frames), std::to_string(width), std::to_string(height)})) {
        return out;
    }
    std::ifstream in(path, std::ios::binary);
    uint8_t len[4];
    while (in.read(reinterpret_cast<char*>(len), 4)) {
        // Each unit follows a 4-byte big-endian length, so the bytes 00 00 01 02 give n = 258.
        size_t n = size_t{len[0]} << 24 | size_t{len[1]} << 16 | size_t{len[2]} << 8 | len[3];
        std::vector<uint8_t> unit(n);
        if (!in.read(reinterpret_cast<char*>(unit.data()), static_cast<std::streamsize>(n))) {
            // A truncated last unit ends the read, and the units before it are kept.
            break;
        }
        out.push_back(std::move(unit));
    }
    std::filesystem::remove(path);
    return out;
}

}  // namespace test_support
