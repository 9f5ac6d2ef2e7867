// The reply writer fed arbitrary strings as a device's name and UID: it always writes valid JSON,
// with every slash escaped, that reads back to the same strings when they are UTF-8 and to UTF-8
// strings (bad bytes replaced) when they are not.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "zentavo/protocol/DeviceReplies.h"

namespace {

// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isUtf8(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) length = 1, code = lead;
        else if (lead >= 0xC2 && lead <= 0xDF) length = 2, code = lead & 0x1F;
        else if (lead >= 0xE0 && lead <= 0xEF) length = 3, code = lead & 0x0F;
        else if (lead >= 0xF0 && lead <= 0xF4) length = 4, code = lead & 0x07;
        else return false;
        if (i + length > text.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            return false;
        }
        i += length;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t split = bytes.find('\0');
    const std::string name = bytes.substr(0, split);
    const std::string uid = split == std::string::npos ? std::string() : bytes.substr(split + 1);
    const std::optional<std::string> text = zentavo::protocol::listReply({{4294967295u, name, uid}});
    for (std::size_t i = 0; i < text->size(); ++i) {
        if ((*text)[i] == '/' && (i == 0 || (*text)[i - 1] != '\\')) std::abort();
        if (static_cast<unsigned char>((*text)[i]) < 0x20) std::abort();
    }
    const nlohmann::json back = nlohmann::json::parse(*text);
    const std::string nameBack = back[0]["name"], uidBack = back[0]["uid"];
    if (!isUtf8(nameBack) || !isUtf8(uidBack) || back[0]["id"] != 4294967295u) std::abort();
    if ((isUtf8(name) && nameBack != name) || (isUtf8(uid) && uidBack != uid)) std::abort();
    return 0;
}
