#include "JsonReply.h"

namespace zentavo::mic {

std::optional<std::string> serializeReply(const nlohmann::json& value) {
    std::string text;
    try {
        // Text that is not UTF-8 is never a reason to print nothing: its bad bytes become U+FFFD.
        text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const nlohmann::json::type_error&) {
        return std::nullopt;
    }
    // Outside strings a JSON text holds no slash, so escaping every slash escapes those in strings.
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '/') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

void jsonPrint(const nlohmann::json& value, std::FILE* out) {
    const std::optional<std::string> text = serializeReply(value);
    if (!text) return;
    std::fwrite(text->data(), 1, text->size(), out);
    std::fputc('\n', out);
}

}  // namespace zentavo::mic
