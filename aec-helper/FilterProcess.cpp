#include "FilterProcess.h"

#include "DelayOption.h"
#include "DescriptorIo.h"
#include "EchoCanceller.h"
#include "PacketLoop.h"

namespace zentavo::aec {

namespace {
constexpr char READY_LINE[] = "started\n";
}

int runFilter(std::span<const char* const> arguments, int inFd, int outFd, std::FILE* err) {
    const int delayHintMs = delayHintFromArguments(arguments);
    std::optional<EchoCanceller> canceller = EchoCanceller::create(delayHintMs);
    if (!canceller) return failStream(err);

    std::fwrite(READY_LINE, 1, sizeof READY_LINE - 1, err);
    std::fflush(err);
    InputReader in(inFd);
    return runPacketLoop(in, outFd, err, *canceller);
}

}  // namespace zentavo::aec
