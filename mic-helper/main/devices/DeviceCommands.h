#pragma once
// The device commands: each writes exactly one reply (protocol/DeviceReplies.h) and returns.

#include <string>

namespace zentavo::mic {

// "list": every device but the virtual microphone.
void listDevices();

// "create", "destroy", "status": the virtual microphone aggregate over a loopback device.
void createAggregate(const std::string& loopbackUid);
void destroyAggregate();
void statusCheck();

// "get-input-default", "set-input-default", "get-real-mic".
void getInputDefault();
void setInputDefault(const std::string& uid);
void getRealMic();

}  // namespace zentavo::mic
