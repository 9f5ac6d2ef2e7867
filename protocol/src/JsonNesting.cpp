/*
 * Scans a JSON text in one loop, without recursion, so measuring a deeply nested text costs no
 * extra stack.
 */
#include "zentavo/protocol/JsonNesting.h"

#include <algorithm>

namespace zentavo::protocol {

int jsonNestingDepth(std::string_view text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        if (inString) {
            // A backslash shields the next character, so an escaped quote does not end the string.
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) return deepest;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

}  // namespace zentavo::protocol
