// The filter's packet loop on arbitrary input bytes, with the real echo-cancelling module.
// Whatever the bytes, the loop ends with status 0 or 1 and writes only whole output packets.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "DelayOption.h"
#include "EchoCanceller.h"
#include "PacketLoop.h"
#include "zentavo/protocol/Audio.h"
#include "zentavo/protocol/Packet.h"

namespace {

using namespace zentavo::aec;
using zentavo::protocol::FRAME_BYTES;
using zentavo::protocol::HEADER_BYTES;
using zentavo::protocol::OUTPUT_HEADER;

// One module for the whole run: creating one per input would make the run a hundred times slower.
// The loop under test is the same either way; the module simply carries its state on.
EchoCanceller& sharedCanceller() {
    static std::optional<EchoCanceller> canceller = EchoCanceller::create(DEFAULT_DELAY_MS);
    return *canceller;
}

// Anonymous in-memory files for the loop's input and output, made once and rewound per input.
struct MemoryFiles {
    int in = ::memfd_create("fuzz-input", MFD_CLOEXEC);
    int out = ::memfd_create("fuzz-output", MFD_CLOEXEC);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFiles files;
    static std::FILE* err = std::fopen("/dev/null", "w");
    if (::ftruncate(files.in, 0) != 0 || ::ftruncate(files.out, 0) != 0) std::abort();
    if (::pwrite(files.in, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    ::lseek(files.in, 0, SEEK_SET);
    ::lseek(files.out, 0, SEEK_SET);
    int status = -1;
    {
        InputReader in(files.in);
        status = runPacketLoop(in, files.out, err, sharedCanceller());
    }
    if (status != 0 && status != 1) std::abort();
    const off_t outSize = ::lseek(files.out, 0, SEEK_CUR);
    constexpr std::size_t packet = HEADER_BYTES + FRAME_BYTES;
    if (outSize < 0 || static_cast<std::size_t>(outSize) % packet != 0) std::abort();
    std::uint8_t header[HEADER_BYTES];
    for (off_t offset = 0; offset < outSize; offset += static_cast<off_t>(packet)) {
        if (::pread(files.out, header, HEADER_BYTES, offset) != static_cast<ssize_t>(HEADER_BYTES)) std::abort();
        if (std::memcmp(header, OUTPUT_HEADER.data(), HEADER_BYTES) != 0) std::abort();
    }
    return 0;
}
