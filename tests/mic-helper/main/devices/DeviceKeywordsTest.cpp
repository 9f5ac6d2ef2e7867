/*
 * Checks how a device's UID and name are turned into one lower-case text and searched for
 * keywords. lowercaseForMatching is tested alone, byte for byte; the table then sends UID and name
 * through matchText and asks both keyword searches about the same text. No row expects both
 * answers to be true, and a device with neither kind of keyword gets false twice.
 */
#include "DeviceKeywords.h"

#include <gtest/gtest.h>

namespace zentavo::mic {
namespace {

TEST(DeviceKeywords, LowercasesWhatCanTurnIntoKeywordLetters) {
    EXPECT_EQ(lowercaseForMatching("BlackHole 2ch"), "blackhole 2ch");
    EXPECT_EQ(lowercaseForMatching("BLAC\xE2\x84\xAAHOLE"), "blackhole");            // KELVIN SIGN
    // The two bytes C4 B0 become i followed by the combining dot CC 87. The dot stays in the text,
    // so "virtual" is no longer unbroken there, which is why the V\xC4\xB0RTUAL-CABLE row below is
    // not excluded.
    EXPECT_EQ(lowercaseForMatching("V\xC4\xB0RTUAL"), "vi\xCC\x87rtual");             // dotted capital I
    // The literals are split because a hex escape takes every hex digit after it: written in one
    // piece, \x9C would swallow the b and e of "ber". The capital U with dots keeps its case, as
    // lowering it gives no keyword letter.
    EXPECT_EQ(lowercaseForMatching("\xC3\x9C" "ber Mic \xF0\x9F\x8E\xA4"), "\xC3\x9C" "ber mic \xF0\x9F\x8E\xA4");
    EXPECT_EQ(lowercaseForMatching("\xFF\xC4"), "\xFF\xC4");  // stray bytes pass through
}

TEST(DeviceKeywords, MatchTextJoinsUidAndNameWithoutSeparator) {
    struct Case {
        const char* uid;
        const char* name;
        bool excluded;
        bool builtIn;
    };
    // With no separator, "Black" and "Hole Mic" join to "blackhole mic", a match that neither part
    // gives alone.
    const Case cases[] = {
        {"BlackHole2ch_UID", "BlackHole 2ch", true, false},
        {"com.zentavo.virtual-mic", "Zentavo Mic", true, false},
        {"usb-1234", "VB-Audio Cable", true, false},
        {"Continuity-Microphone", "iPhone Microphone", true, false},
        {"x", "Someone's iPad", true, false},
        {"VirtualDeviceUID", "Plain Name", true, false},
        {"Black", "Hole Mic", true, false},                  // straddles UID and name
        {"Built", "In Microphone", false, true},             // straddles too
        {"BuiltInMicrophoneDevice", "Microphone", false, true},
        {"usb", "Built-in Mic", false, true},
        {"usb", "MacBook Air Microphone", false, true},
        {"BLAC\xE2\x84\xAAHOLE", "2ch", true, false},
        {"V\xC4\xB0RTUAL-CABLE", "Cable", false, false},     // full mapping: i plus a combining dot
        {"AppleUSBAudioEngine:Yeti", "Yeti Stereo Microphone", false, false},
    };
    for (const Case& c : cases) {
        const std::string text = matchText(c.uid, c.name);
        EXPECT_EQ(containsExclusionKeyword(text), c.excluded) << c.uid << " | " << c.name;
        EXPECT_EQ(containsBuiltInKeyword(text), c.builtIn) << c.uid << " | " << c.name;
    }
}

}  // namespace
}  // namespace zentavo::mic
