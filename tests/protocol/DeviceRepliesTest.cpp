/*
 * Pins the JSON text of the device replies and checks that the parsers read it back. The writers
 * are compared byte for byte first, then each reply goes through its parser, which returns a
 * variant: the value, a DeviceFailure where the command can fail, or a BrokenReply that says why
 * the line was not understood. Malformed lines written by hand cover that last outcome.
 */
#include "zentavo/protocol/DeviceReplies.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace zentavo::protocol {
namespace {

using nlohmann::json;

TEST(DeviceReplies, CompactWithSlashesEscapedAndNonAsciiRaw) {
    EXPECT_EQ(argumentErrorReply("unknown: a/b"), R"({"error":"unknown: a\/b"})");
    // The id is 2^31, one more than a signed 32-bit integer holds, so it must be written as
    // unsigned. The dash and the umlaut stay as raw UTF-8 bytes.
    EXPECT_EQ(listReply({{2147483648u, "Mic \xE2\x80\x93 \xC3\x9C", "u/1"}}),
              "[{\"id\":2147483648,\"name\":\"Mic \xE2\x80\x93 \xC3\x9C\",\"uid\":\"u\\/1\"}]");
    // A failure with a status writes the number. One without a status, as in the next check,
    // writes the text "not_found" under the same key.
    EXPECT_EQ(failedReply({-10851}), R"({"error":-10851,"success":false})");
    EXPECT_EQ(failedReply({}), R"({"error":"not_found","success":false})");
    EXPECT_EQ(statusReply(VirtualMicState{7, {}, "bh"}), R"({"deviceId":7,"exists":true,"mainSubDevice":"bh","subDevices":[]})");
    EXPECT_EQ(statusReply(std::nullopt), R"({"exists":false})");
    EXPECT_EQ(realMicReply({"tab\there \"q\" back\\slash \x01", "n"}),
              R"({"name":"n","uid":"tab\there \"q\" back\\slash \u0001"})");
}

TEST(DeviceReplies, TextThatIsNotUtf8IsWrittenWithItsBadBytesReplaced) {
    // Neither FF nor FE can occur in UTF-8, so each is replaced by its own U+FFFD, the bytes EF BF
    // BD.
    EXPECT_EQ(argumentErrorReply("unknown: \xFF\xFE"), "{\"error\":\"unknown: \xEF\xBF\xBD\xEF\xBF\xBD\"}");
    // C3 opens a two-byte sequence that the string ends before completing, which yields one
    // replacement.
    EXPECT_EQ(realMicReply({"\xC3", "/"}), "{\"name\":\"\\/\",\"uid\":\"\xEF\xBF\xBD\"}");
}

TEST(DeviceReplies, EveryStringReadsBackUnchanged) {
    // Mixes what escaping could damage: slashes, a backslash, a quote, a newline, DEL, the line
    // separator U+2028 and a character of four UTF-8 bytes.
    const std::string tricky = "a/b\\c\"d\n\x7f/\xE2\x80\xA8\xF0\x9F\x8E\xA4//";
    EXPECT_EQ(json::parse(listReply({{1, tricky, tricky}}))[0]["uid"], tricky);
    const auto back = parseRealMicReply(realMicReply({tricky, tricky}));
    ASSERT_TRUE(std::holds_alternative<DeviceIdentity>(back));
    EXPECT_EQ(std::get<DeviceIdentity>(back), (DeviceIdentity{tricky, tricky}));
}

TEST(DeviceReplies, EachParserReadsWhatItsWriterWrote) {
    // The first id is the largest 32-bit unsigned value, the upper end of what a device id may be.
    const std::vector<ListedDevice> devices{{4294967295u, "Speakers", "spk"}, {2, "Mic", "mic"}};
    EXPECT_EQ(std::get<std::vector<ListedDevice>>(parseListReply(listReply(devices))), devices);
    // The added newline shows that the parser takes a line with its ending still on it.
    EXPECT_TRUE(std::holds_alternative<Succeeded>(parseSucceededReply(succeededReply() + "\n")));
    EXPECT_EQ(std::get<std::uint32_t>(parseCreatedReply(createdReply(90))), 90u);
    EXPECT_EQ(std::get<DeviceIdentity>(parseDefaultInputReply(defaultInputReply({"u", "n"}))), (DeviceIdentity{"u", "n"}));
    const VirtualMicState state{91, {"a", "b"}, "a"};
    EXPECT_EQ(std::get<std::optional<VirtualMicState>>(parseStatusReply(statusReply(state))), state);
    // An empty optional is a valid answer, that no virtual microphone exists, and is distinct from
    // a BrokenReply.
    EXPECT_EQ(std::get<std::optional<VirtualMicState>>(parseStatusReply(statusReply(std::nullopt))), std::nullopt);
    EXPECT_EQ(std::get<DeviceFailure>(parseCreatedReply(failedReply({-50}))), DeviceFailure{-50});
    EXPECT_EQ(std::get<DeviceFailure>(parseSucceededReply(failedReply({}))), DeviceFailure{});
    EXPECT_EQ(std::get<DeviceFailure>(parseRealMicReply(realMicFailedReply({}))), DeviceFailure{});
}

TEST(DeviceReplies, WhatIsNoReplyOfTheCommandIsBrokenAndSaysWhy) {
    struct Case {
        const char* line;
        const char* why;
    };
    // The ids -1 and 4294967296 lie just outside the unsigned 32-bit range on either side. They
    // must be rejected, not wrapped to another device's id.
    const std::vector<Case> lists = {
        {"not json", "the reply is not JSON: not json"},
        {R"({"id":1})", "not an array: "},
        {R"([{"id":-1,"name":"a","uid":"b"}])", "an entry that is not a device: "},
        {R"([{"id":4294967296,"name":"a","uid":"b"}])", "an entry that is not a device: "},
    };
    for (const Case& c : lists) {
        const auto reply = parseListReply(c.line);
        ASSERT_TRUE(std::holds_alternative<BrokenReply>(reply)) << c.line;
        // rfind with position 0 matches only at the start, so this compares the prefix and leaves
        // the text after it open.
        EXPECT_EQ(std::get<BrokenReply>(reply).why.rfind(c.why, 0), 0u) << std::get<BrokenReply>(reply).why;
    }
    // The error 18446744073709551615 is 2^64 - 1, which would turn into -1 if cut to 32 bits. It
    // has to be reported as out of range instead.
    const std::vector<Case> successes = {
        {R"({"deviceId":3})", "no \"success\" member: "},
        {R"({"success":false})", "a failure without \"error\": "},
        {R"({"success":false,"error":18446744073709551615})", "an error that is neither \"not_found\" nor a 32-bit status: "},
        {R"({"success":false,"error":"busy"})", "an error that is neither \"not_found\" nor a 32-bit status: "},
        {R"({"success":true})", "no deviceId: "},
    };
    for (const Case& c : successes) {
        const auto reply = parseCreatedReply(c.line);
        ASSERT_TRUE(std::holds_alternative<BrokenReply>(reply)) << c.line;
        EXPECT_EQ(std::get<BrokenReply>(reply).why.rfind(c.why, 0), 0u) << std::get<BrokenReply>(reply).why;
    }
    // Members that are missing or of the wrong type break the whole reply: here the subdevices are
    // absent, and in the next line one is a number.
    EXPECT_TRUE(std::holds_alternative<BrokenReply>(parseStatusReply(R"({"exists":true,"deviceId":1})")));
    EXPECT_TRUE(std::holds_alternative<BrokenReply>(parseStatusReply(R"({"exists":true,"deviceId":1,"subDevices":[2],"mainSubDevice":""})")));
    EXPECT_TRUE(std::holds_alternative<BrokenReply>(parseRealMicReply(R"(["uid"])")));
    EXPECT_TRUE(std::holds_alternative<BrokenReply>(parseDefaultInputReply(R"({"success":true,"uid":"u"})")));
}

TEST(DeviceReplies, AnExcerptIsShortAndOnOneLine) {
    EXPECT_EQ(replyExcerpt("a\nb"), "a b");
    // The limit of 200 applies to the text kept, so the result with its dots is 203 characters
    // long.
    EXPECT_EQ(replyExcerpt(std::string(300, 'x')), std::string(200, 'x') + "...");
}

}  // namespace
}  // namespace zentavo::protocol
