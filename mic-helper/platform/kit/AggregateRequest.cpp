#include "AggregateRequest.h"

#include <nlohmann/json.hpp>

namespace zentavo::platform {

namespace {

using json = nlohmann::json;

const json& member(const json& object, const char* key) {
    static const json absent;
    if (!object.is_object()) return absent;
    const auto found = object.find(key);
    return found == object.end() ? absent : *found;
}

std::optional<std::string> text(const json& value) {
    return value.is_string() ? std::optional(value.get<std::string>()) : std::nullopt;
}

}  // namespace

AggregateRequest AggregateRequest::of(const json& description) {
    // Strings reach the platform as platform strings, which hold no invalid UTF-8: such bytes
    // arrive replaced, exactly as the platform's conversion would leave them.
    const json asked = json::parse(description.dump(-1, ' ', false, json::error_handler_t::replace));
    AggregateRequest request;
    request.uid = text(member(asked, "uid"));
    request.name = text(member(asked, "name"));
    request.mainSubDevice = text(member(asked, "master"));
    for (const json& sub : member(asked, "subdevices")) request.subDevices.push_back(text(member(sub, "uid")));
    for (const json& tap : member(asked, "taps")) {
        if (std::optional<std::string> uid = text(member(tap, "uid"))) request.tapUids.push_back(std::move(*uid));
    }
    request.isPrivate = member(asked, "private") == true;
    return request;
}

}  // namespace zentavo::platform
