// The device commands' C calls over DeviceHelper, one each, their replies in fixed-size records.

#include <algorithm>

#include "CInterfaceSupport.h"
#include "zentavo/client/DeviceHelper.h"

namespace {

using namespace zentavo::client;
using namespace zentavo::client::c;

// Carries each C device command to a DeviceHelper built for that one call and writes the reply
// into records the caller owns. The entry points check their pointers first, then hand a lambda to
// withHelper, which reads the options, builds the helper and runs the lambda, all inside a guard.
// A failed reply becomes a status through fail, while succeed clears the error record. Nothing is
// kept between calls, and device output is written only after the helper has answered
// successfully.
DeviceHelper deviceHelper(const CallOptions& options) {
    return DeviceHelper(options.helperPath, options.environment, options.replyTimeout.value_or(DEVICE_COMMAND_TIME_LIMIT),
                        options.cancel);
}

// The sizes come from the record's own arrays, so a UID or name too long for its field arrives cut
// instead of overrunning it.
void fillDevice(zentavo_device* device, std::uint32_t id, const std::string& uid, const std::string& name) {
    device->id = id;
    copyText(uid, device->uid, sizeof device->uid);
    copyText(name, device->name, sizeof device->name);
}

// Runs `command` with the helper `options` describe, guarded, misuse in the options refused.
template <typename Command>
zentavo_status withHelper(const zentavo_options* options, zentavo_error* error, Command command) {
    // Reading the options allocates strings and map entries, so it sits inside the guard with the
    // command: an exception from either becomes a status.
    return guarded(error, [&] {
        CallOptions read;
        if (const std::optional<std::string> misuse = readOptions(options, read)) return fail(error, ZENTAVO_MISUSE, *misuse);
        return command(deviceHelper(read));
    });
}

}  // namespace

extern "C" {

// Sets count to the number of devices found, not the number copied. With 5 devices and a capacity
// of 3, count becomes 5 and three records are filled, which tells the caller to ask again with
// more room. A capacity of 0 with null devices asks for the count alone.
zentavo_status zentavo_devices_list(const zentavo_options* options, zentavo_device* devices, size_t capacity, size_t* count,
                                    zentavo_error* error) {
    if (!count || (capacity > 0 && !devices)) return fail(error, ZENTAVO_MISUSE, "no place for the devices");
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto listed = helper.listDevices();
        if (!listed) return fail(error, listed.error());
        *count = listed->size();
        for (std::size_t i = 0; i < std::min(capacity, listed->size()); ++i) {
            fillDevice(&devices[i], (*listed)[i].id, (*listed)[i].uid, (*listed)[i].name);
        }
        return succeed(error);
    });
}

zentavo_status zentavo_devices_default_input(const zentavo_options* options, zentavo_device* device, zentavo_error* error) {
    if (!device) return fail(error, ZENTAVO_MISUSE, "no place for the device");
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto found = helper.defaultInput();
        if (!found) return fail(error, found.error());
        // Only the UID and name are taken from this reply, so the id is written as 0 and must not
        // be used as a device's id.
        fillDevice(device, 0, found->uid, found->name);
        return succeed(error);
    });
}

zentavo_status zentavo_devices_set_default_input(const zentavo_options* options, const char* uid, zentavo_error* error) {
    if (!uid) return fail(error, ZENTAVO_MISUSE, "no UID");
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto set = helper.setDefaultInput(uid);
        return set ? succeed(error) : fail(error, set.error());
    });
}

zentavo_status zentavo_devices_real_microphone(const zentavo_options* options, zentavo_device* device, zentavo_error* error) {
    if (!device) return fail(error, ZENTAVO_MISUSE, "no place for the device");
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto found = helper.realMicrophone();
        if (!found) return fail(error, found.error());
        fillDevice(device, 0, found->uid, found->name);
        return succeed(error);
    });
}

zentavo_status zentavo_devices_create_virtual_mic(const zentavo_options* options, const char* loopbackUid, uint32_t* deviceId,
                                                  zentavo_error* error) {
    if (!loopbackUid) return fail(error, ZENTAVO_MISUSE, "no loopback UID");
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto created = helper.createVirtualMic(loopbackUid);
        if (!created) return fail(error, created.error());
        // The id is optional: with a null deviceId the microphone is created all the same.
        if (deviceId) *deviceId = *created;
        return succeed(error);
    });
}

zentavo_status zentavo_devices_destroy_virtual_mic(const zentavo_options* options, zentavo_error* error) {
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto destroyed = helper.destroyVirtualMic();
        return destroyed ? succeed(error) : fail(error, destroyed.error());
    });
}

zentavo_status zentavo_devices_virtual_mic_status(const zentavo_options* options, zentavo_virtual_mic_status* status,
                                                  zentavo_error* error) {
    if (!status) return fail(error, ZENTAVO_MISUSE, "no place for the status");
    return withHelper(options, error, [&](const DeviceHelper& helper) {
        const auto found = helper.virtualMicStatus();
        if (!found) return fail(error, found.error());
        *status = zentavo_virtual_mic_status{};
        // The absence of a virtual microphone is a successful answer with exists at 0, not an
        // error.
        status->exists = found->exists ? 1 : 0;
        status->device_id = found->deviceId;
        copyText(found->mainSubDevice, status->main_sub_device, sizeof status->main_sub_device);
        // This is the full count, even when the fixed array holds fewer, so a reader must stop at
        // the smaller of it and ZENTAVO_MAX_SUB_DEVICES. Slots past the copied names stay zeroed
        // by the reset above.
        status->sub_device_count = found->subDevices.size();
        for (std::size_t i = 0; i < std::min<std::size_t>(ZENTAVO_MAX_SUB_DEVICES, found->subDevices.size()); ++i) {
            copyText(found->subDevices[i], status->sub_devices[i], sizeof status->sub_devices[i]);
        }
        return succeed(error);
    });
}

}  // extern "C"
