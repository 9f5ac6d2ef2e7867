#include "WriterHandover.h"

namespace zentavo::mic {

namespace {

// Lines kept at once without the list growing: a pipeline writes one or two per buffer at most.
constexpr std::size_t KEPT_LINES_RESERVE = 16;

}  // namespace

WriterHandover::WriterHandover(CaptureOutput& output) : output(output) { keptLines.reserve(KEPT_LINES_RESERVE); }

void WriterHandover::writeLine(std::string_view line) {
    if (waiting) output.writeLine(line);
    else keptLines.emplace_back(line);
}

void WriterHandover::setWaiting(bool waits) {
    waiting = waits;
    output.setWaiting(waits);
    if (!waiting) return;
    for (const std::string& line : keptLines) output.writeLine(line);
    keptLines.clear();
}

}  // namespace zentavo::mic
