/*
 * Turns JSON values into CoreFoundation property lists and CFString text into UTF-8.
 * makePropertyList first cleans the text by a round trip through JSON, then convert walks the
 * tree, calling itself for each member or element. What convert returns belongs to its caller, so
 * a container's branch releases each child once the container holds its own reference.
 */
#include "CoreFoundationValues.h"

#include <cstdint>
#include <limits>
#include <vector>

namespace zentavo::coreaudio {

namespace {

// The caller owns the result. Invalid UTF-8 would give null here, which is why the text is cleaned
// before convert runs.
CFStringRef makeString(const std::string& utf8) {
    return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(utf8.data()),
                                   static_cast<CFIndex>(utf8.size()), kCFStringEncodingUTF8, false);
}

// `value` holds only valid UTF-8 here.
CFPropertyListRef convert(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::object: {
            CFMutableDictionaryRef dictionary = CFDictionaryCreateMutable(
                kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            for (const auto& [key, member] : value.items()) {
                CFPropertyListRef converted = convert(member);
                // A CFType dictionary retains what it is given and cannot take null, so a member
                // without a property list is left out.
                if (converted == nullptr) continue;
                CFStringRef name = makeString(key);
                CFDictionarySetValue(dictionary, name, converted);
                CFRelease(name);
                CFRelease(converted);
            }
            return dictionary;
        }
        case nlohmann::json::value_t::array: {
            CFMutableArrayRef array = CFArrayCreateMutable(kCFAllocatorDefault, 0, &kCFTypeArrayCallBacks);
            for (const nlohmann::json& element : value) {
                CFPropertyListRef converted = convert(element);
                if (converted == nullptr) continue;
                CFArrayAppendValue(array, converted);
                CFRelease(converted);
            }
            return array;
        }
        case nlohmann::json::value_t::string:
            return makeString(value.get_ref<const std::string&>());
        case nlohmann::json::value_t::boolean:
            // The two booleans are shared constants; retaining one lets the caller release it like
            // any other result.
            return CFRetain(value.get<bool>() ? kCFBooleanTrue : kCFBooleanFalse);
        case nlohmann::json::value_t::number_integer: {
            const std::int64_t number = value.get<std::int64_t>();
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &number);
        }
        case nlohmann::json::value_t::number_unsigned: {
            const std::uint64_t number = value.get<std::uint64_t>();
            // Parsed integers that are not negative arrive here, 48000 for example. Up to
            // 9223372036854775807 they stay exact; anything larger becomes a double and may be
            // rounded.
            if (number <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                const auto whole = static_cast<std::int64_t>(number);
                return CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt64Type, &whole);
            }
            const auto approximate = static_cast<double>(number);
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &approximate);
        }
        case nlohmann::json::value_t::number_float: {
            const double number = value.get<double>();
            return CFNumberCreate(kCFAllocatorDefault, kCFNumberDoubleType, &number);
        }
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::binary:
        case nlohmann::json::value_t::discarded:
            return nullptr;
    }
    return nullptr;
}

}  // namespace

// Dumping with replacement swaps bad bytes for U+FFFD. It also writes NaN and infinity as null, so
// such numbers yield no property list.
CFPropertyListRef makePropertyList(const nlohmann::json& value) {
    return convert(nlohmann::json::parse(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

std::string utf8Text(CFStringRef text) {
    // The direct pointer is only a shortcut and may be null for a valid string, in which case the
    // text is copied through a buffer.
    if (const char* direct = CFStringGetCStringPtr(text, kCFStringEncodingUTF8)) return direct;
    // The maximum size leaves out the terminating zero, hence the extra byte.
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(CFStringGetLength(text), kCFStringEncodingUTF8) + 1;
    std::vector<char> buffer(static_cast<std::size_t>(capacity));
    if (!CFStringGetCString(text, buffer.data(), capacity, kCFStringEncodingUTF8)) return {};
    return buffer.data();
}

}  // namespace zentavo::coreaudio
