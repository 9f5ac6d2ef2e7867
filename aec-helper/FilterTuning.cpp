/*
 * Turns two environment variables into the tuning the echo canceller starts with. Each value is
 * parsed on its own, so a refused one adds a message and leaves its default while the other still
 * applies. The build's ability is checked last, over the combined result, and can discard both.
 */
#include "FilterTuning.h"

#include <charconv>

#include "WebRtcApm.h"

namespace zentavo::aec {

namespace {

constexpr std::size_t MAX_QUOTED_CHARACTERS = 64;

// A value from the environment as a message may show it: printable ASCII only and short, so that
// no value can forge or split a line on standard error.
std::string quoted(std::string_view value) {
    std::string shown = "\"";
    for (std::size_t i = 0; i < value.size() && i < MAX_QUOTED_CHARACTERS; ++i) {
        const char c = value[i];
        shown += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    if (value.size() > MAX_QUOTED_CHARACTERS) shown += "...";
    return shown + "\"";
}

}  // namespace

bool tuningSupported() {
#if ZENTAVO_HAVE_AEC3
    return true;
#else
    return false;
#endif
}

bool tuningCompensatesClockDrift(const FilterTuning& tuning) {
    return tuningSupported() && tuning.profile == FilterProfile::Duplex;
}

FilterTuning tuningFromEnvironment(const std::function<const char*(const char*)>& lookup,
                                   std::vector<std::string>& refusals) {
    FilterTuning tuning;
    if (const char* profile = lookup(PROFILE_VARIABLE); profile != nullptr) {
        const std::string_view name(profile);
        // An empty value counts as unset: it keeps the default without a refusal.
        if (name == protocol::DUPLEX_PROFILE) {
            tuning.profile = FilterProfile::Duplex;
        } else if (!name.empty() && name != protocol::DEFAULT_PROFILE) {
            refusals.push_back(std::string(PROFILE_VARIABLE) + "=" + quoted(name) +
                               " is not a profile (default or duplex): the default runs\n");
        }
    }
    if (const char* delay = lookup(CAPTURE_DELAY_VARIABLE); delay != nullptr && *delay != '\0') {
        const std::string_view text(delay);
        int milliseconds = -1;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), milliseconds);
        // from_chars stops at the first character it cannot use, so "5ms" parses as 5 and only the
        // end check refuses it; "-3" parses whole and needs the range check.
        if (error != std::errc() || end != text.data() + text.size() || milliseconds < 0 ||
            milliseconds > MAX_CAPTURE_DELAY_MS) {
            refusals.push_back(std::string(CAPTURE_DELAY_VARIABLE) + "=" + quoted(text) +
                               " is not a whole number of milliseconds from 0 to " +
                               std::to_string(MAX_CAPTURE_DELAY_MS) + ": no capture alignment\n");
        } else {
            tuning.captureDelayMs = milliseconds;
        }
    }
    // An explicit default profile or a delay of 0 passes silently on every build, since neither
    // asks for anything.
    if (!tuning.isDefault() && !tuningSupported()) {
        refusals.push_back(std::string(PROFILE_VARIABLE) + " and " + CAPTURE_DELAY_VARIABLE +
                           " need the configurable echo canceller of webrtc-audio-processing 2.x; this build has " +
                           ZENTAVO_APM_DESCRIPTION + ": the default runs\n");
        return FilterTuning{};
    }
    return tuning;
}

}  // namespace zentavo::aec
