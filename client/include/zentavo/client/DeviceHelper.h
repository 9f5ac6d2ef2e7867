#pragma once
// ZentavoMicHelper's device commands, one call each, their JSON replies turned into typed
// results. A reply's "error" is either "not_found" (Error::Kind::NotFound) or the platform's
// status (Error::Kind::PlatformStatus, with the status); anything that is not the command's reply
// is a broken reply (Error::Kind::BrokenReply).

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "zentavo/client/Result.h"

namespace zentavo::client {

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
    // `environment` is added to the helper's (ZENTAVO_AUDIO_SIM, say, on the simulated system).
    explicit DeviceHelper(std::string helperPath, std::map<std::string, std::string> environment = {},
                          std::chrono::milliseconds timeLimit = std::chrono::seconds(30));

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
};

}  // namespace zentavo::client
