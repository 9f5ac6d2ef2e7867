/*
 * Checks how a session manager is judged from its entry in the graph. majorMinor reads the first
 * two numbers of a version text, and copesWithPassiveLinks looks at an object's type and
 * properties, the version among them. Whatever is missing or cannot be read counts as not coping,
 * so doubt gives the answer false.
 */
#include "pipewire/SessionManager.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zentavo::pipewire {
namespace {

TEST(SessionManager, ReadsTheMajorAndMinorNumbersOfAVersion) {
    using Parts = std::optional<std::pair<unsigned, unsigned>>;
    const std::vector<std::pair<std::string, Parts>> cases = {
        {"0.5.8", Parts({0, 5})},  {"0.4.13", Parts({0, 4})}, {"1.0", Parts({1, 0})},
        {"0.5.10-rc1", Parts({0, 5})}, {"0.5+git", Parts({0, 5})}, {"12.34.56.78", Parts({12, 34})},
        {"", std::nullopt},        {"0", std::nullopt},       {"0.", std::nullopt},
        {".5", std::nullopt},      {"v0.5.8", std::nullopt},  {"0.5a", std::nullopt},
        {"-1.5", std::nullopt},    {"99999999999.5", std::nullopt},  // past unsigned: refused, not wrapped
    };
    for (const auto& [version, parts] : cases) {
        SCOPED_TRACE("\"" + version + "\"");
        EXPECT_EQ(majorMinor(version), parts);
    }
}

TEST(SessionManager, OnlyWirePlumbersDaemonFromVersionZeroFiveCopesWithPassiveLinks) {
    struct Case {
        std::string what;
        std::string type;
        std::map<std::string, std::string, std::less<>> props;
        bool copes;
    };
    // Three things must hold together: the type is Client, wireplumber.daemon is "true", and the
    // version is 0.5 or later. The rows that fail mostly break one of them at a time. "1.2.0"
    // passes although its minor number is below 5, so major and minor have to be compared as a
    // pair.
    const std::vector<Case> cases = {
        {"Debian 13's WirePlumber", "Client", {{"wireplumber.daemon", "true"}, {"application.version", "0.5.8"}, {"wireplumber.profile", "main"}}, true},
        {"a later one", "Client", {{"wireplumber.daemon", "true"}, {"application.version", "1.2.0"}}, true},
        {"Debian 12's WirePlumber (no version)", "Client",
         {{"wireplumber.daemon", "true"}, {"wireplumber.export-core", "true"}, {"wireplumber.script-engine", "lua-scripting"}}, false},
        {"a 0.4 that gives its version", "Client", {{"wireplumber.daemon", "true"}, {"application.version", "0.4.17"}}, false},
        {"a version it cannot read", "Client", {{"wireplumber.daemon", "true"}, {"application.version", "unknown"}}, false},
        {"not the daemon (a tool on WirePlumber's library)", "Client", {{"application.version", "0.5.8"}}, false},
        {"the daemon's mark not set", "Client", {{"wireplumber.daemon", "false"}, {"application.version", "0.5.8"}}, false},
        {"as the registry announces it (its own properties not yet known)", "Client", {{"application.name", "WirePlumber"}}, false},
        {"not a client", "Node", {{"wireplumber.daemon", "true"}, {"application.version", "0.5.8"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh object for each row keeps properties of one case from reaching the next.
        GraphObject client;
        client.type = c.type;
        client.props = c.props;
        EXPECT_EQ(copesWithPassiveLinks(client), c.copes);
    }
}

}  // namespace
}  // namespace zentavo::pipewire
