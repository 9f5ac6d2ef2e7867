#pragma once
// ZentavoMicHelper's device commands, one call each, their JSON replies turned into typed
// results. A reply's "error" is either "not_found" (Error::Kind::NotFound) or the platform's
// status (Error::Kind::PlatformStatus, with the status); anything that is not the command's reply
// is a broken reply (Error::Kind::BrokenReply). The device commands write nothing to standard
// error unless the audio system itself could not be used (a machine file that cannot be read, an
// audio server that cannot be reached): then the call fails with Error::Kind::PlatformUnavailable
// and those lines, however the reply looks, so that an empty list from a broken system is never
// taken for an empty machine. A helper that could not run at all gives StartFailed; one that does
// not answer within the time limit (DEVICE_COMMAND_TIME_LIMIT unless given) is killed, with
// the processes it started, and gives TimedOut.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zentavo/client/CancelToken.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/client/Result.h"

namespace zentavo::client {

// Replies larger than this, or nested deeper, are no reply of the helper's.
inline constexpr std::size_t MAX_REPLY_BYTES = std::size_t{16} << 20;
inline constexpr int MAX_REPLY_NESTING = 16;
// How long a device command may take by default: they answer in milliseconds, and a host's UI
// thread must not freeze long on one that hangs.
inline constexpr std::chrono::milliseconds DEVICE_COMMAND_TIME_LIMIT{5000};

struct Device {
    std::uint32_t id = 0;
    std::string name;
    std::string uid;
};

struct DeviceIdentity {
    std::string uid;
    std::string name;
};

struct VirtualMicStatus {
    bool exists = false;
    std::uint32_t deviceId = 0;             // the rest only when it exists
    std::vector<std::string> subDevices;    // UIDs
    std::string mainSubDevice;              // UID
};

class DeviceHelper {
public:
    // `helperPath` empty: found as findHelper() finds it. `environment` is added to the helper's
    // (ZENTAVO_AUDIO_SIM, say, on the simulated system). Cancelling `cancel` (from any thread)
    // ends a command in progress and refuses the next ones: Error::Kind::Stopped.
    explicit DeviceHelper(std::string helperPath = {}, std::map<std::string, std::string> environment = {},
                          std::chrono::milliseconds timeLimit = DEVICE_COMMAND_TIME_LIMIT, CancelToken cancel = CancelToken());

    Result<std::vector<Device>> listDevices() const;         // every device but the virtual microphone
    Result<DeviceIdentity> defaultInput() const;
    Result<> setDefaultInput(const std::string& uid) const;
    Result<DeviceIdentity> realMicrophone() const;           // the built-in or other physical microphone
    Result<std::uint32_t> createVirtualMic(const std::string& loopbackUid) const;  // its device ID
    Result<> destroyVirtualMic() const;
    Result<VirtualMicStatus> virtualMicStatus() const;

private:
    std::string helperPath;
    std::map<std::string, std::string> environment;
    std::chrono::milliseconds timeLimit;
    CancelToken cancel;
};

}  // namespace zentavo::client
