#pragma once
// Reading and writing the filter's packet streams straight on their file descriptors. Input goes
// through one buffer, so a host that writes ahead costs one read per burst rather than two per
// packet; a read returns whatever the pipe holds, so the buffer adds no latency. Descriptors that
// a host left non-blocking are waited on, never taken for the end of the stream.

#include <array>
#include <cstddef>
#include <cstdint>

namespace zentavo::aec {

class InputReader {
public:
    explicit InputReader(int fd) : fd(fd) {}
    // Bytes read ahead but not taken go back to a seekable input, so that whoever reads the
    // descriptor next starts right after the last byte the filter took.
    ~InputReader();
    InputReader(const InputReader&) = delete;
    InputReader& operator=(const InputReader&) = delete;

    // Takes `size` bytes into `destination`; returns how many it took, fewer only when the input
    // ended first (a read error counts as the end).
    std::size_t read(void* destination, std::size_t size);

private:
    bool refill();

    static constexpr std::size_t CAPACITY = 64 * 1024;  // a pipe's default capacity
    int fd;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::array<std::uint8_t, CAPACITY> buffer;
};

// Writes all `size` bytes to `fd`, waiting while a non-blocking descriptor is full; false when
// the descriptor fails. A write of at most a pipe's atomic size reaches a pipe in one piece.
bool writeFully(int fd, const void* data, std::size_t size);

}  // namespace zentavo::aec
