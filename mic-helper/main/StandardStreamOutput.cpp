#include "StandardStreamOutput.h"

#include <cerrno>

#include "ProcessExit.h"
#include "ZentavoMicHelper.h"

namespace zentavo::mic {

void StandardStreamOutput::writeSamples(std::span<const float> samples) {
    errno = 0;
    const bool written = std::fwrite(samples.data(), sizeof(float), samples.size(), samplesStream) == samples.size();
    const bool flushed = std::fflush(samplesStream) == 0;
    // With the broken-pipe signal at its default the write has already ended the process; a host
    // that ignores the signal gets the same prompt end instead of a capture writing into nothing.
    if ((!written || !flushed) && errno == EPIPE) endProcessNow(EXIT_OK);
}

void StandardStreamOutput::writeLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), linesStream);
    std::fflush(linesStream);
}

}  // namespace zentavo::mic
