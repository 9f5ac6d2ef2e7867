#include "zentavo/client/Result.h"

namespace zentavo::client {

const char* kindName(Error::Kind kind) {
    switch (kind) {
        case Error::Kind::Misuse: return "Misuse";
        case Error::Kind::StartFailed: return "StartFailed";
        case Error::Kind::HelperFailed: return "HelperFailed";
        case Error::Kind::TimedOut: return "TimedOut";
        case Error::Kind::Stopped: return "Stopped";
        case Error::Kind::NotFound: return "NotFound";
        case Error::Kind::PlatformStatus: return "PlatformStatus";
        case Error::Kind::PlatformUnavailable: return "PlatformUnavailable";
        case Error::Kind::BrokenReply: return "BrokenReply";
        case Error::Kind::LostStep: return "LostStep";
    }
    return "Unknown";
}

BadResultAccess::BadResultAccess(const Error& error)
    : std::logic_error(std::string("the result holds an error, not a value: ") + kindName(error.kind) + ": " + error.message),
      held(error) {}

}  // namespace zentavo::client
