/*
 * Checks the registry of objects a process makes for itself: taps with their descriptions, private
 * aggregates that name taps by UUID, and IO procedures bound to a device. Taps carried by an
 * aggregate are looked up from those names when asked for, so erasing either side changes the
 * answer. Updates are checked against the object they are meant for and refused with a status when
 * they do not match.
 */
#include "kit/LocalObjects.h"

#include <gtest/gtest.h>

#include "kit/Statuses.h"

namespace zentavo::platform {
namespace {

// The uid is built from the id, so aggregates with different ids never share one.
ModelDevice privateAggregate(hw::AudioObjectID id, std::uint32_t inputs) {
    ModelDevice device;
    device.id = id;
    device.uid = ModelText::of("aggregate-" + std::to_string(id));
    device.isAggregate = true;
    device.inputBuffers = inputs;
    return device;
}

TEST(LocalObjects, AnAggregateCarriesTheTapsItNamesThatExistInItsOrder) {
    LocalObjects local;
    const hw::CATapDescription first = hw::CATapDescription::monoGlobalTapButExcludeProcesses({90});
    const hw::CATapDescription second = hw::CATapDescription::monoGlobalTapButExcludeProcesses({});
    local.addTap(70, floatStreamFormat(48000.0, 1), first);
    local.addTap(71, floatStreamFormat(48000.0, 1), second);
    // The names are given in reverse of the order in which the taps were added, with an unknown
    // one between them. The result must follow this list: 71, then 70.
    local.addPrivateAggregate(privateAggregate(60, 1), {second.UUIDString(), "no-such-tap", first.UUIDString()});

    const std::vector<LocalObjects::CarriedTap> carried = local.tapsCarriedBy(60);
    ASSERT_EQ(carried.size(), 2u);
    EXPECT_EQ(carried[0].id, 71u);
    EXPECT_EQ(carried[1].id, 70u);
    EXPECT_EQ(carried[1].description.excludedProcesses, (std::vector<hw::AudioObjectID>{90}));
    EXPECT_TRUE(local.tapsCarriedBy(61).empty());

    // A tap destroyed is no longer carried, nor is anything by an aggregate destroyed.
    EXPECT_TRUE(local.eraseTap(71));
    EXPECT_FALSE(local.eraseTap(71));
    EXPECT_EQ(local.tapsCarriedBy(60).size(), 1u);
    EXPECT_EQ(local.model().findTap(71), nullptr);
    EXPECT_TRUE(local.erasePrivateAggregate(60));
    EXPECT_FALSE(local.erasePrivateAggregate(60));
    EXPECT_TRUE(local.tapsCarriedBy(60).empty());
    EXPECT_EQ(local.findDevice(60), nullptr);
}

TEST(LocalObjects, ADescriptionIsSetOnlyOnItsOwnTapAndIsKeptAsACopy) {
    LocalObjects local;
    hw::CATapDescription description = hw::CATapDescription::monoGlobalTapButExcludeProcesses({90});
    local.addTap(70, floatStreamFormat(48000.0, 1), description);
    description.setProcesses({90, 91});  // not set yet: the tap keeps what it was made with
    EXPECT_EQ(local.tapDescription(70)->excludedProcesses, (std::vector<hw::AudioObjectID>{90}));
    // The changed description still belongs to tap 70, so it is accepted and replaces the stored
    // copy.
    EXPECT_EQ(local.setTapDescription(70, description), hw::kAudioHardwareNoError);
    EXPECT_EQ(local.tapDescription(70)->excludedProcesses, (std::vector<hw::AudioObjectID>{90, 91}));
    const hw::CATapDescription another = hw::CATapDescription::monoGlobalTapButExcludeProcesses({});
    // This description was made separately and is not the one tap 70 was made with, hence the
    // refusal. The next call fails differently, because no tap 71 exists.
    EXPECT_EQ(local.setTapDescription(70, another), STATUS_ILLEGAL_OPERATION);
    EXPECT_EQ(local.setTapDescription(71, description), STATUS_BAD_OBJECT);
    EXPECT_EQ(local.tapDescription(71), nullptr);
}

TEST(LocalObjects, StreamUsageNamesEachInputStreamOfTheProceduresOwnDevice) {
    LocalObjects local;
    const ModelDevice device = privateAggregate(60, 2);
    local.addPrivateAggregate(device, {});
    // The callback takes whatever arguments it is given and does nothing, as this test looks at
    // the registration alone.
    const hw::AudioDeviceIOProcID proc = local.addIOProc(60, hw::DispatchQueue("test"), [](auto&&...) {});
    EXPECT_EQ(local.findIOProc(proc, 61), nullptr);  // registered on another device
    // The two flags fit the two streams, so the refusal comes from the device: the procedure is
    // registered on 60, not 61.
    EXPECT_EQ(local.setInputStreamUsage(privateAggregate(61, 2), proc, {true, false}), STATUS_ILLEGAL_OPERATION);
    // One flag for two input streams is refused, as the list must have exactly one for each.
    EXPECT_EQ(local.setInputStreamUsage(device, proc, {true}), STATUS_BAD_PROPERTY_SIZE);
    EXPECT_EQ(local.setInputStreamUsage(device, proc, {false, true}), hw::kAudioHardwareNoError);
    EXPECT_EQ(local.findIOProc(proc, 60)->inputStreamsOn, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace zentavo::platform
