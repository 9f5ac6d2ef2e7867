#pragma once
// The device helper's replies and the simulated machine are JSON texts read from outside the
// reading process. A recursive parser descends once per level of nesting, so a text nested
// without bound would exhaust the reader's stack: readers measure the depth first.

#include <string_view>

namespace zentavo::protocol {

// The deepest nesting of arrays and objects in a JSON text (brackets inside strings do not
// count), counted up to `limit` + 1: past that the answer is only "deeper than limit".
int jsonNestingDepth(std::string_view text, int limit);

}  // namespace zentavo::protocol
