#include "FilterProcess.h"

#include "DelayOption.h"
#include "DescriptorIo.h"
#include "EchoCanceller.h"
#include "PacketLoop.h"

namespace zentavo::aec {

int runFilter(std::span<const char* const> arguments, int inFd, int outFd, std::FILE* err) {
    const int delayHintMs = delayHintFromArguments(arguments);
    std::optional<EchoCanceller> canceller = EchoCanceller::create(delayHintMs);
    if (!canceller) return failStream(err);

    std::fwrite(STARTED_LINE.data(), 1, STARTED_LINE.size(), err);
    std::fflush(err);
    InputReader in(inFd);
    return runPacketLoop(in, outFd, err, *canceller);
}

}  // namespace zentavo::aec
