// The filter's packet loop on arbitrary input bytes, with the real echo-cancelling module.
// Whatever the bytes, the loop ends with status 0 or 1 and writes only whole output packets.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "DelayOption.h"
#include "EchoCanceller.h"
#include "PacketLoop.h"

namespace {

using namespace zentavo::aec;

// One module for the whole run: creating one per input would make the run a hundred times slower.
// The loop under test is the same either way; the module simply carries its state on.
EchoCanceller& sharedCanceller() {
    static std::optional<EchoCanceller> canceller = EchoCanceller::create(DEFAULT_DELAY_MS);
    return *canceller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::FILE* in = fmemopen(const_cast<std::uint8_t*>(data), size, "r");
    char* outData = nullptr;
    std::size_t outSize = 0;
    std::FILE* out = open_memstream(&outData, &outSize);
    static std::FILE* err = std::fopen("/dev/null", "w");
    const int status = runPacketLoop(in, out, err, sharedCanceller());
    std::fclose(in);
    std::fclose(out);
    if (status != 0 && status != 1) std::abort();
    constexpr std::size_t packet = HEADER_BYTES + PAYLOAD_BYTES;
    if (outSize % packet != 0) std::abort();
    for (std::size_t offset = 0; offset < outSize; offset += packet) {
        if (std::memcmp(outData + offset, OUTPUT_HEADER.data(), HEADER_BYTES) != 0) std::abort();
    }
    std::free(outData);
    return 0;
}
