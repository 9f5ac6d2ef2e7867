/*
 * Formats and parses decimals with the C library while a scope object holds the calling thread in
 * the "C" locale. Each function creates the scope before converting, and its destructor restores
 * the earlier locale on every return.
 */
#include "LocaleFreeNumbers.h"

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace zentavo::protocol {

namespace {

// The calling thread in the "C" locale for the scope's life (other threads keep theirs).
class CLocaleScope {
public:
    CLocaleScope() : c(newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0))) {
        if (c != static_cast<locale_t>(0)) previous = uselocale(c);
    }
    ~CLocaleScope() {
        if (c == static_cast<locale_t>(0)) return;
        // The thread must leave the locale before it is freed.
        uselocale(previous);
        freelocale(c);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t c;
    locale_t previous = static_cast<locale_t>(0);
};

}  // namespace

std::string formatFixed(double value, int digits) {
    const CLocaleScope scope;
    const int length = std::snprintf(nullptr, 0, "%.*f", digits, value);
    if (length <= 0) return {};
    // The first call only measures; the extra byte takes the terminating zero, so "3.14" needs
    // five.
    std::vector<char> text(static_cast<std::size_t>(length) + 1);
    std::snprintf(text.data(), text.size(), "%.*f", digits, value);
    return std::string(text.data(), static_cast<std::size_t>(length));
}

std::optional<double> parseDecimal(std::string_view text) {
    if (text.empty() || text.front() == ' ') return std::nullopt;
    // strtod needs a terminating zero, which a string_view does not promise.
    const std::string copy(text);
    const CLocaleScope scope;
    char* end = nullptr;
    const double value = std::strtod(copy.c_str(), &end);
    if (end != copy.c_str() + copy.size()) return std::nullopt;
    return value;
}

}  // namespace zentavo::protocol
