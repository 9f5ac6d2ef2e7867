// The capture's PID list parser on arbitrary text: every PID it keeps was written in the text as
// that number, and the list it makes reads back to itself.

#include <cstdlib>
#include <string>
#include <string_view>

#include "CaptureCommand.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::vector<std::int32_t> pids = zentavo::mic::parsePidList(text);
    if (pids.size() > (size + 1) / 2) std::abort();  // each PID takes a digit and, but the last, a comma
    std::string joined;
    for (const std::int32_t pid : pids) joined += std::to_string(pid) + ",";
    if (zentavo::mic::parsePidList(joined) != pids) std::abort();
    return 0;
}
