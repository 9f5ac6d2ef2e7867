/*
 * Checks lookups by id or pid in a model of audio devices, process objects and taps, and in two
 * such models layered over each other. The lists are filled directly and index() is called
 * afterwards, before lookups are made. A layered lookup covers the system's model and the
 * process's own, and new ids are handed out above the largest in either.
 */
#include "kit/DeviceModel.h"

#include <gtest/gtest.h>

#include <limits>

namespace zentavo::platform {
namespace {

ModelDevice device(hw::AudioObjectID id, const char* uid, std::uint32_t inputs = 0) {
    ModelDevice made;
    made.id = id;
    made.uid = ModelText::of(uid);
    made.inputBuffers = inputs;
    return made;
}

TEST(DeviceModel, FindsWhatItsListsHoldThroughTheIndexAndAfterAnErase) {
    DeviceModel model;
    model.devices = {device(40, "a"), device(41, "b"), device(42, "c")};
    // Pid 501 is listed twice and pid 502 has no object, so the lookups below must tell a repeated
    // entry, an entry without an object and a missing pid (503) apart.
    model.processes = {{501, 90}, {502, hw::kAudioObjectUnknown}, {501, 91}};
    model.taps = {{95, floatStreamFormat(48000.0, 2)}};
    model.index();

    ASSERT_NE(model.findDevice(41), nullptr);
    EXPECT_EQ(model.findDevice(41)->uid.value, "b");
    EXPECT_EQ(model.findDevice(90), nullptr);                  // a process object is no device
    EXPECT_EQ(model.findProcess(501)->object, 90u);            // the first listed for a pid
    EXPECT_EQ(model.findProcess(502)->object, hw::kAudioObjectUnknown);
    EXPECT_EQ(model.findProcess(503), nullptr);
    EXPECT_TRUE(model.hasProcessObject(91));
    EXPECT_FALSE(model.hasProcessObject(hw::kAudioObjectUnknown));  // "no object" is no object
    EXPECT_EQ(model.findTap(95)->format.mChannelsPerFrame, 2u);
    // The largest id belongs to the tap here: the search spans devices (42), process objects (91)
    // and taps (95).
    EXPECT_EQ(model.largestId(), 95u);

    EXPECT_TRUE(model.eraseDevice(40));
    EXPECT_FALSE(model.eraseDevice(40));
    EXPECT_EQ(model.findDevice(40), nullptr);
    // No index() call is needed after eraseDevice. Erasing 40 moves 42 one place forward, and a
    // stale position would find the wrong device or none.
    EXPECT_EQ(model.findDevice(42)->uid.value, "c");  // the index follows the shifted list
}

TEST(DeviceModel, LayersFindTheSystemsObjectsAndThenTheProcesssOwn) {
    DeviceModel system, local;
    system.devices = {device(40, "system")};
    system.index();
    local.devices = {device(60, "private")};
    local.taps = {{61, floatStreamFormat(16000.0, 1)}};
    local.index();
    const ModelLayers layers{system, local};
    EXPECT_EQ(layers.findDevice(40)->uid.value, "system");
    EXPECT_EQ(layers.findDevice(60)->uid.value, "private");
    EXPECT_EQ(layers.findTap(61)->format.mSampleRate, 16000.0);
    // Id 61 exists, but as a tap, and a device lookup does not return it.
    EXPECT_EQ(layers.findDevice(61), nullptr);
    EXPECT_EQ(layers.nextFreeId(), 62u);

    // Every id taken up to the last: none is left, never one that wraps to "no object".
    DeviceModel full;
    full.devices = {device(std::numeric_limits<hw::AudioObjectID>::max(), "last")};
    full.index();
    EXPECT_EQ((ModelLayers{full, local}).nextFreeId(), hw::kAudioObjectUnknown);
}

TEST(DeviceModel, ATapsFormatIsPackedFloat) {
    const hw::AudioStreamBasicDescription format = floatStreamFormat(44100.0, 3);
    EXPECT_EQ(format.mSampleRate, 44100.0);
    EXPECT_EQ(format.mFormatID, hw::fourCC("lpcm"));
    // Three channels of 4 bytes make a 12-byte frame, and a packet holds one frame.
    EXPECT_EQ(format.mBytesPerFrame, 12u);
    EXPECT_EQ(format.mBytesPerPacket, 12u);
    EXPECT_EQ(format.mFramesPerPacket, 1u);
    EXPECT_EQ(format.mBitsPerChannel, 32u);
}

}  // namespace
}  // namespace zentavo::platform
