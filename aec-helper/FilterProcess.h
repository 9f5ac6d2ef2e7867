#pragma once

#include <cstdio>
#include <functional>
#include <span>

namespace zentavo::aec {

// The whole life of the filter process over the given descriptors: the delay hint from
// `arguments` (the command line after the program name), the tuning from `environment` (getenv
// in the filter; its refusals go to `err` first), the module, the readiness line, then the
// packet loop. Returns the exit status; the module is released before.
int runFilter(std::span<const char* const> arguments, int inFd, int outFd, std::FILE* err,
              const std::function<const char*(const char*)>& environment);

}  // namespace zentavo::aec
