#include "StandardStreamOutput.h"

#include <cerrno>

#include "ProcessExit.h"
#include "ZentavoMicHelper.h"

namespace zentavo::mic {

void StandardStreamOutput::writeSamples(std::span<const float> samples) {
    if (gone) return;
    errno = 0;
    const bool written = std::fwrite(samples.data(), sizeof(float), samples.size(), samplesStream) == samples.size();
    const bool flushed = std::fflush(samplesStream) == 0;
    if ((written && flushed) || errno != EPIPE) return;
    gone = true;
    if (!readerGone) endProcessNow(EXIT_OK);
    readerGone();
}

void StandardStreamOutput::writeLine(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), linesStream);
    std::fflush(linesStream);
}

}  // namespace zentavo::mic
