#pragma once
// Writing a whole text to a file descriptor, as the Linux backends' files (the machine file, the
// call log) are written.

#include <string>

namespace zentavo::platform {

// Writes all of `text` to `fd`; a file-size limit fails the write with EFBIG like any other
// failure instead of ending the process. Returns the errno of a failure, or 0.
int writeWholly(int fd, const std::string& text);

}  // namespace zentavo::platform
