#include "MonoDownmix.h"

#include <array>
#include <charconv>

namespace zentavo::pipewire {

namespace {

// The release whose channel mixer stopped taking MONO for FC (PipeWire commit b9999b292,
// "channelmix: improve mixing setup").
constexpr std::array<int, 3> MONO_AVERAGED_SINCE = {0, 3, 66};

// "major.minor.micro" as three numbers; none when the text does not start so.
bool readVersion(std::string_view text, std::array<int, 3>& parts) {
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return false;
            ++at;
        }
        const auto [next, error] = std::from_chars(at, end, parts[i]);
        if (error != std::errc() || parts[i] < 0) return false;
        at = next;
    }
    return true;
}

}  // namespace

bool downmixesToTheMean(std::string_view channel, std::string_view version, bool normalized) {
    if (normalized) return true;
    if (channel == "FC") return false;
    if (channel != "MONO") return true;
    std::array<int, 3> parts{};
    return !readVersion(version, parts) || parts >= MONO_AVERAGED_SINCE;
}

}  // namespace zentavo::pipewire
