/*
 * Turns shell-style export lines into a map: each line loses its optional prefix, is split at its
 * first '=', and has the rest unquoted; a line that fails a step adds nothing.
 */
#include "ServerEnvironment.h"

#include <fstream>
#include <optional>

namespace zentavo::tools {

namespace {

constexpr std::string_view EXPORT = "export ";

// A value as the shell reads it: single-quoted runs taken literally, \' a quote, other text as it is.
std::optional<std::string> unquoted(std::string_view text) {
    std::string value;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\'') {
            // The text 'it'\''s' takes three rounds: the run it, the escaped quote, then the run
            // s, which gives it's.
            const std::size_t close = text.find('\'', i + 1);
            // An unclosed quote voids the whole value, and the reader then skips that line.
            if (close == std::string_view::npos) return std::nullopt;
            value.append(text.substr(i + 1, close - i - 1));
            i = close + 1;
        } else if (text.substr(i, 2) == "\\'") {
            value += '\'';
            i += 2;
        } else {
            value += text[i++];
        }
    }
    return value;
}

}  // namespace

std::map<std::string, std::string> readServerEnvironment(const std::filesystem::path& file) {
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        std::string_view rest(line);
        if (rest.starts_with(EXPORT)) rest.remove_prefix(EXPORT.size());
        const std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        if (const std::optional<std::string> value = unquoted(rest.substr(equals + 1))) {
            // A name that comes twice keeps its later value.
            values[std::string(rest.substr(0, equals))] = *value;
        }
    }
    return values;
}

}  // namespace zentavo::tools
