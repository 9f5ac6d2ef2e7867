#pragma once
// An aggregate device description as a Linux backend reads it: the members the platform looks
// at, their strings as the platform's strings would hold them (bytes that are not UTF-8
// replaced), members of the wrong type as absent.

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zentavo::platform {

struct AggregateRequest {
    std::optional<std::string> uid;            // "uid": the device is refused without one
    std::optional<std::string> name;           // "name"
    std::optional<std::string> mainSubDevice;  // "master"
    // "subdevices", each entry's "uid" in order; an entry without one stays, as absent.
    std::vector<std::optional<std::string>> subDevices;
    std::vector<std::string> tapUids;  // "taps", the entries that have a "uid"
    bool isPrivate = false;            // "private": true

    static AggregateRequest of(const nlohmann::json& description);
};

}  // namespace zentavo::platform
