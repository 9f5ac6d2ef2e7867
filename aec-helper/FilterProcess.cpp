/*
 * Brings the filter up in a fixed order, settings first, then the module, then the stream, and
 * passes on the packet loop's exit status.
 */
#include "FilterProcess.h"

#include "DelayOption.h"
#include "DescriptorIo.h"
#include "EchoCanceller.h"
#include "FilterTuning.h"
#include "PacketLoop.h"

namespace zentavo::aec {

int runFilter(std::span<const char* const> arguments, int inFd, int outFd, std::FILE* err,
              const std::function<const char*(const char*)>& environment) {
    const int delayHintMs = delayHintFromArguments(arguments);
    std::vector<std::string> refusals;
    const FilterTuning tuning = tuningFromEnvironment(environment, refusals);
    for (const std::string& line : refusals) std::fwrite(line.data(), 1, line.size(), err);
    std::fflush(err);
    std::optional<EchoCanceller> canceller = EchoCanceller::create(delayHintMs, tuning);
    if (!canceller) return failStream(err);

    // Written only once the module exists and before any input is read; a failed start gives the
    // failure line instead.
    std::fwrite(protocol::STARTED_LINE.data(), 1, protocol::STARTED_LINE.size(), err);
    std::fflush(err);
    InputReader in(inFd);
    return runPacketLoop(in, outFd, err, *canceller);
}

}  // namespace zentavo::aec
