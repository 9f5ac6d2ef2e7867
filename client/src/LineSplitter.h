#pragma once
// A helper's standard error cut into lines as its bytes come: each line with its newline, the
// last one (without a newline) at the stream's end. A line longer than any the helpers write is
// handed out cut to its first bytes, with a newline, and the rest of it dropped. Each byte is
// searched once, so a flood without newlines costs linear time.

#include <cstddef>
#include <optional>
#include <string>

namespace zentavo::client {

// The longest standard-error line kept whole; the rest of a longer line is dropped.
inline constexpr std::size_t MAX_LINE_BYTES = 4096;

class LineSplitter {
public:
    explicit LineSplitter(std::size_t maxLine = MAX_LINE_BYTES) : maxLine(maxLine) {}

    void append(const char* data, std::size_t size) { buffer.append(data, size); }
    // The next line, once it has come whole (or has grown past the longest kept).
    std::optional<std::string> next();
    // At the stream's end: what is left of the last line, if anything.
    std::optional<std::string> finish();

private:
    std::size_t maxLine;
    std::string buffer;        // bytes not yet handed out as lines
    std::size_t scanned = 0;   // how much of `buffer` is known to hold no newline
    bool dropping = false;     // the rest of an over-long line is being dropped
};

}  // namespace zentavo::client
