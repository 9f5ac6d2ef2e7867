/*
 * Unpacks a four-character code into text, highest byte first: 0x676C6F62 gives "glob".
 */
#include "AudioHardware.h"

namespace zentavo::hw {

std::string fourCCText(PropertyCode code) {
    return {static_cast<char>(code >> 24), static_cast<char>(code >> 16 & 0xFF), static_cast<char>(code >> 8 & 0xFF),
            static_cast<char>(code & 0xFF)};
}

}  // namespace zentavo::hw
