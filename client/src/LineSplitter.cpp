#include "LineSplitter.h"

#include <utility>

namespace zentavo::client {

std::optional<std::string> LineSplitter::next() {
    for (;;) {
        // Only the bytes not yet searched are searched.
        const auto newline = buffer.find('\n', scanned);
        if (newline != std::string::npos) {
            std::string line = buffer.substr(0, newline + 1);
            buffer.erase(0, newline + 1);
            scanned = 0;
            if (std::exchange(dropping, false)) continue;  // the tail of an over-long line
            return line;
        }
        scanned = buffer.size();
        if (buffer.size() < maxLine) return std::nullopt;
        // A line longer than any the helpers write: its start is handed out, the rest dropped.
        std::string line = buffer.substr(0, maxLine) + "\n";
        buffer.clear();
        scanned = 0;
        if (!std::exchange(dropping, true)) return line;
    }
}

std::optional<std::string> LineSplitter::finish() {
    if (buffer.empty() || std::exchange(dropping, false)) {
        buffer.clear();
        return std::nullopt;
    }
    scanned = 0;
    return std::exchange(buffer, std::string());
}

}  // namespace zentavo::client
