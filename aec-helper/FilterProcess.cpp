#include "FilterProcess.h"

#include "DelayOption.h"
#include "EchoCanceller.h"
#include "PacketLoop.h"

namespace zentavo::aec {

namespace {
constexpr char READY_LINE[] = "started\n";
}

int runFilter(std::span<const char* const> arguments, std::FILE* in, std::FILE* out, std::FILE* err) {
    // Every read and write goes straight to the descriptor: one frame of latency, no more.
    std::setvbuf(in, nullptr, _IONBF, 0);
    std::setvbuf(out, nullptr, _IONBF, 0);

    const int delayHintMs = delayHintFromArguments(arguments);
    std::optional<EchoCanceller> canceller = EchoCanceller::create(delayHintMs);
    if (!canceller) return failStream(err);

    std::fwrite(READY_LINE, 1, sizeof READY_LINE - 1, err);
    std::fflush(err);
    return runPacketLoop(in, out, err, *canceller);
}

}  // namespace zentavo::aec
