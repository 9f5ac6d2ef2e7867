/*
 * Checks reads of audio object properties, and requests to change the default device, answered
 * from two layered models. A caller can ask for a property's size, read its bytes into a buffer,
 * or read a string through a call of its own. Each request is settled by the object, then by
 * whether that object has the property, then by the sizes passed in. The fixture builds the same
 * system and private objects for each test, and the tests compare statuses, sizes and contents.
 */
#include "kit/PropertyServer.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "kit/Statuses.h"

namespace zentavo::platform {
namespace {

constexpr hw::OSStatus OK = hw::kAudioHardwareNoError;
// These are the bytes ahead of the first buffer, so a list of n buffers takes LIST_HEADER + n *
// sizeof(hw::AudioBuffer), and an empty one just the header.
constexpr std::uint32_t LIST_HEADER = offsetof(hw::AudioBufferList, mBuffers);

hw::AudioObjectPropertyAddress global(hw::PropertyCode selector) {
    return {selector, hw::kAudioObjectPropertyScopeGlobal, hw::kAudioObjectPropertyElementMain};
}

// A system of a microphone (a USB one, with a name that is not UTF-8), speakers without a name, an
// aggregate over the microphone and a process, and a process's own private device and tap.
class PropertyServer : public ::testing::Test {
protected:
    void SetUp() override {
        ModelDevice mic;
        mic.id = 40;
        mic.uid = ModelText::of("mic");
        // The byte 0xFF never occurs in valid UTF-8, so this name has to be repaired when it is
        // read.
        mic.name = ModelText::of("Mic \xFF");
        mic.inputBuffers = 2;
        mic.transportType = hw::kAudioDeviceTransportTypeUSB;
        ModelDevice speakers;
        speakers.id = 41;
        speakers.uid = ModelText::of("spk");
        speakers.name.readable = true;  // a name that holds no string
        ModelDevice aggregate;
        aggregate.id = 42;
        aggregate.uid = ModelText::of("agg");
        aggregate.isAggregate = true;
        aggregate.mainSubDevice = ModelText::of("mic");
        aggregate.subDevices = {40};
        system.devices = {mic, speakers, aggregate};
        system.defaultInput = 40;
        system.defaultOutput = 41;
        system.processes = {{501, 90}};
        // Indexing comes after the lists are filled, since lookups go through the index.
        system.index();
        ModelDevice own;
        own.id = 60;
        own.uid = ModelText::of("own");
        own.isAggregate = true;
        // Readable without a value, like the speakers' name: the property exists but holds no
        // string.
        own.mainSubDevice.readable = true;
        local.devices = {own};
        local.taps = {{61, floatStreamFormat(16000.0, 1)}};
        local.index();
    }

    // The layers are put together on each call from the fixture's two models.
    ModelLayers models() const { return {system, local}; }

    // A read of one id (or the status).
    hw::OSStatus readId(hw::AudioObjectID object, hw::AudioObjectPropertyAddress address, hw::AudioObjectID& id,
                        std::optional<std::int32_t> qualifier = std::nullopt) const {
        std::uint32_t size = sizeof id;
        // The qualifier's size and pointer go together: 4 bytes and an address when a pid is
        // given, 0 and null when not.
        return propertyData(models(), object, address, qualifier ? sizeof *qualifier : 0, qualifier ? &*qualifier : nullptr, size,
                            &id);
    }

    DeviceModel system, local;
};

TEST_F(PropertyServer, SizesAndStatusesOfEachKindOfRead) {
    struct Case {
        hw::AudioObjectID object;
        hw::AudioObjectPropertyAddress address;
        hw::OSStatus status;
        std::uint32_t size;  // when it succeeds
    };
    // The device list takes 16 bytes: ids 40, 41 and 42 of the system and 60 of the process, 4
    // bytes each. An object that exists but lacks the property (90, a process object) gives a
    // different status from an id that names nothing (77).
    const std::vector<Case> cases = {
        {hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyDevices), OK, 4 * 4},  // the system's, then the own
        {hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyDefaultInputDevice), OK, 4},
        {hw::kAudioObjectSystemObject, global(hw::kAudioObjectPropertyName), STATUS_UNKNOWN_PROPERTY, 0},
        {40, global(hw::kAudioDevicePropertyDeviceUID), OK, hw::STRING_REFERENCE_SIZE},
        {40, {hw::kAudioDevicePropertyStreamConfiguration, hw::kAudioObjectPropertyScopeInput, 0}, OK, LIST_HEADER + 2 * sizeof(hw::AudioBuffer)},
        {40, global(hw::kAudioDevicePropertyStreamConfiguration), OK, LIST_HEADER},  // no buffers outside the input scope
        {40, global(hw::kAudioDevicePropertyTransportType), OK, 4},
        {41, global(hw::kAudioDevicePropertyTransportType), STATUS_UNKNOWN_PROPERTY, 0},  // not known: not readable
        {40, global(hw::kAudioAggregateDevicePropertyMainSubDevice), STATUS_UNKNOWN_PROPERTY, 0},  // no aggregate
        {42, global(hw::kAudioAggregateDevicePropertyActiveSubDeviceList), OK, 4},
        {60, global(hw::kAudioDevicePropertyDeviceUID), OK, hw::STRING_REFERENCE_SIZE},
        {60, global(hw::kAudioObjectPropertyName), STATUS_UNKNOWN_PROPERTY, 0},  // never given one
        {61, global(hw::kAudioTapPropertyFormat), OK, sizeof(hw::AudioStreamBasicDescription)},
        {61, global(hw::kAudioDevicePropertyDeviceUID), STATUS_UNKNOWN_PROPERTY, 0},
        {90, global(hw::kAudioDevicePropertyDeviceUID), STATUS_UNKNOWN_PROPERTY, 0},  // a process object
        {77, global(hw::kAudioDevicePropertyDeviceUID), STATUS_BAD_OBJECT, 0},
    };
    for (const Case& c : cases) {
        // The odd starting value shows whether the size was really written: a successful call that
        // left it alone would fail the comparison below.
        std::uint32_t size = 12345;
        EXPECT_EQ(propertyDataSize(models(), c.object, c.address, 0, nullptr, size), c.status)
            << c.object << " " << hw::fourCCText(c.address.mSelector);
        if (c.status == OK) {
            EXPECT_EQ(size, c.size) << c.object << " " << hw::fourCCText(c.address.mSelector);
        }
    }
}

TEST_F(PropertyServer, IdsDefaultsAndProcessObjects) {
    std::vector<hw::AudioObjectID> ids(8, 0);
    // The size is both input and output: the room on the way in, the bytes written on the way out.
    // A list that does not fit is cut to whole ids instead of being refused.
    std::uint32_t size = 3 * sizeof(hw::AudioObjectID);  // room for three of the four
    ASSERT_EQ(propertyData(models(), hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyDevices), 0, nullptr, size,
                           ids.data()),
              OK);
    EXPECT_EQ(size, 3 * sizeof(hw::AudioObjectID));
    // The zeros after the third id show that nothing was written beyond the 12 bytes allowed.
    EXPECT_EQ(ids, (std::vector<hw::AudioObjectID>{40, 41, 42, 0, 0, 0, 0, 0}));

    hw::AudioObjectID id = 0;
    EXPECT_EQ(readId(hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyDefaultOutputDevice), id), OK);
    EXPECT_EQ(id, 41u);
    EXPECT_EQ(readId(hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyTranslatePIDToProcessObject), id, 501), OK);
    EXPECT_EQ(id, 90u);
    // A pid without a process object is no error: the read succeeds and gives the unknown id. As
    // id still holds 90 from the read before, that value must be overwritten.
    EXPECT_EQ(readId(hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyTranslatePIDToProcessObject), id, 999), OK);
    EXPECT_EQ(id, hw::kAudioObjectUnknown);
    EXPECT_EQ(readId(hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyTranslatePIDToProcessObject), id),
              STATUS_BAD_PROPERTY_SIZE);  // no pid to translate

    std::uint16_t tooSmall = 0;
    std::uint32_t small = sizeof tooSmall;
    // A single id is not cut short as the list is: 2 bytes of room for a 4-byte value is an error.
    EXPECT_EQ(propertyData(models(), hw::kAudioObjectSystemObject, global(hw::kAudioHardwarePropertyDefaultInputDevice), 0,
                           nullptr, small, &tooSmall),
              STATUS_BAD_PROPERTY_SIZE);
}

TEST_F(PropertyServer, StringsAreReadAsStringsOnlyAndAsThePlatformHoldsThem) {
    std::uint32_t size = hw::STRING_REFERENCE_SIZE;
    std::optional<std::string> text;
    ASSERT_EQ(stringProperty(models(), 40, global(hw::kAudioObjectPropertyName), size, text), OK);
    // These three bytes are U+FFFD, the replacement character, in UTF-8. It takes the place of the
    // invalid 0xFF.
    EXPECT_EQ(text, "Mic \xEF\xBF\xBD");
    ASSERT_EQ(stringProperty(models(), 41, global(hw::kAudioObjectPropertyName), size, text), OK);
    // The variable still holds the microphone's name at this point, so a successful read without a
    // string has to clear it.
    EXPECT_EQ(text, std::nullopt);  // readable, but no string
    size = hw::STRING_REFERENCE_SIZE - 1;
    EXPECT_EQ(stringProperty(models(), 40, global(hw::kAudioDevicePropertyDeviceUID), size, text), STATUS_BAD_PROPERTY_SIZE);
    size = hw::STRING_REFERENCE_SIZE;
    // The transport type is a number, and reading it as a string is refused even though the size
    // is right for a string.
    EXPECT_EQ(stringProperty(models(), 40, global(hw::kAudioDevicePropertyTransportType), size, text), STATUS_BAD_PROPERTY_SIZE);
    char raw[64];
    std::uint32_t rawSize = sizeof raw;
    // The other way round, a string property is not given out as raw bytes, even with 64 bytes of
    // room.
    EXPECT_EQ(propertyData(models(), 40, global(hw::kAudioDevicePropertyDeviceUID), 0, nullptr, rawSize, raw),
              STATUS_BAD_PROPERTY_SIZE);

    hw::AudioStreamBasicDescription format{};
    std::uint32_t formatSize = sizeof format;
    ASSERT_EQ(propertyData(models(), 61, global(hw::kAudioTapPropertyFormat), 0, nullptr, formatSize, &format), OK);
    EXPECT_EQ(format.mSampleRate, 16000.0);
}

TEST_F(PropertyServer, ADefaultDeviceChangeIsCheckedBeforeItIsMade) {
    struct Case {
        hw::AudioObjectID object;
        hw::PropertyCode selector;
        std::optional<hw::AudioObjectID> device;  // absent: no data
        hw::OSStatus status;
    };
    // The object asked and the device requested fail separately: 77 as the object is a bad object,
    // 77 as the new default is a bad device. Device 41 has no input buffers, so it can be the
    // default output but not the default input.
    const std::vector<Case> cases = {
        {hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDefaultInputDevice, 40, OK},
        {hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDefaultOutputDevice, 41, OK},
        {hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDefaultInputDevice, 41, STATUS_ILLEGAL_OPERATION},  // records nothing
        {hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDefaultInputDevice, 77, STATUS_BAD_DEVICE},
        {hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDefaultInputDevice, std::nullopt, STATUS_BAD_PROPERTY_SIZE},
        {hw::kAudioObjectSystemObject, hw::kAudioHardwarePropertyDevices, 40, STATUS_UNKNOWN_PROPERTY},
        {40, hw::kAudioHardwarePropertyDefaultInputDevice, 40, STATUS_UNKNOWN_PROPERTY},
        {77, hw::kAudioHardwarePropertyDefaultInputDevice, 40, STATUS_BAD_OBJECT},
    };
    for (const Case& c : cases) {
        // The check fills in a description of the change and gets no way to apply it here; the
        // contents are compared just for requests that pass.
        DefaultDeviceChange change;
        // The 0 stands in for an absent device in the failure message alone, because the call
        // below then passes a null pointer and a size of 0.
        const hw::AudioObjectID device = c.device.value_or(0);
        EXPECT_EQ(checkDefaultDeviceChange(models(), c.object, global(c.selector), c.device ? sizeof device : 0,
                                           c.device ? &device : nullptr, change),
                  c.status)
            << c.object << " " << hw::fourCCText(c.selector) << " " << device;
        if (c.status == OK) {
            EXPECT_EQ(change.device, device);
            EXPECT_EQ(change.isInput, c.selector == hw::kAudioHardwarePropertyDefaultInputDevice);
        }
    }
}

}  // namespace
}  // namespace zentavo::platform
