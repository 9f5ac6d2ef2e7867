#include "SessionManager.h"

#include <charconv>

namespace zentavo::pipewire {

namespace {

constexpr char DAEMON_KEY[] = "wireplumber.daemon";
constexpr char VERSION_KEY[] = "application.version";
// The first WirePlumber that copes with passive links to a virtual microphone.
constexpr std::pair<unsigned, unsigned> FIRST_COPING_VERSION{0, 5};

// A number at the start of `text`, and what follows it; absent when `text` starts with no digit.
std::optional<std::pair<unsigned, std::string_view>> leadingNumber(std::string_view text) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    return std::make_pair(value, text.substr(static_cast<std::size_t>(end - text.data())));
}

}  // namespace

std::optional<std::pair<unsigned, unsigned>> majorMinor(std::string_view version) {
    const auto major = leadingNumber(version);
    if (!major || !major->second.starts_with('.')) return std::nullopt;
    const auto minor = leadingNumber(major->second.substr(1));
    if (!minor) return std::nullopt;
    // A third part, a suffix ("-rc1", "+git") or nothing may follow; a letter straight after the
    // minor number is no version this code knows.
    if (!minor->second.empty() && minor->second.front() != '.' && minor->second.front() != '-' &&
        minor->second.front() != '+' && minor->second.front() != '~') {
        return std::nullopt;
    }
    return std::make_pair(major->first, minor->first);
}

bool copesWithPassiveLinks(const GraphObject& client) {
    if (client.type != "Client" || client.prop(DAEMON_KEY) != "true") return false;
    const std::optional<std::string> version = client.prop(VERSION_KEY);
    if (!version) return false;  // WirePlumber 0.4 says none
    const std::optional<std::pair<unsigned, unsigned>> parts = majorMinor(*version);
    return parts && *parts >= FIRST_COPING_VERSION;
}

bool passiveLinksAllowed(const Graph& graph) {
    for (const GraphObject* client : graph.ofType("Client")) {
        if (copesWithPassiveLinks(*client)) return true;
    }
    return false;
}

}  // namespace zentavo::pipewire
