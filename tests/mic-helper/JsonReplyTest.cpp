/*
 * Pins down the exact bytes of the helper's JSON replies. serializeReply gives the text alone, and
 * jsonPrint writes the same form to a stream with a newline after each reply.
 */
#include "JsonReply.h"

#include <gtest/gtest.h>

namespace zentavo::mic {
namespace {

using nlohmann::json;

TEST(JsonReply, CompactWithSlashesEscapedAndNonAsciiRaw) {
    EXPECT_EQ(serializeReply({{"error", "unknown: a/b"}}), R"({"error":"unknown: a\/b"})");
    EXPECT_EQ(serializeReply(json::array({{{"id", 2147483648u}, {"name", "Mic \xE2\x80\x93 \xC3\x9C"}}})),
              "[{\"id\":2147483648,\"name\":\"Mic \xE2\x80\x93 \xC3\x9C\"}]");
    // Keys come out in alphabetical order, not in the order given, because nlohmann's json keeps
    // objects sorted.
    EXPECT_EQ(serializeReply({{"success", false}, {"error", -10851}}), R"({"error":-10851,"success":false})");
    EXPECT_EQ(serializeReply({{"exists", true}, {"subDevices", json::array()}}), R"({"exists":true,"subDevices":[]})");
    EXPECT_EQ(serializeReply({{"name", "tab\there \"q\" back\\slash \x01"}}),
              R"({"name":"tab\there \"q\" back\\slash \u0001"})");
}

TEST(JsonReply, TextThatIsNotUtf8IsWrittenWithItsBadBytesReplaced) {
    // Each bad byte gets its own replacement character, so two bad bytes give two.
    EXPECT_EQ(serializeReply({{"error", "unknown: \xFF\xFE"}}), "{\"error\":\"unknown: \xEF\xBF\xBD\xEF\xBF\xBD\"}");
    char* data = nullptr;
    std::size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    jsonPrint({{"error", "unknown: \xC3"}}, out);
    jsonPrint({{"ok", "/"}}, out);
    // The stream must be closed before `data` and `size` are read: open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller, hence the free.
    std::fclose(out);
    EXPECT_EQ(std::string(data, size), "{\"error\":\"unknown: \xEF\xBF\xBD\"}\n{\"ok\":\"\\/\"}\n");
    std::free(data);
}

TEST(JsonReply, EveryStringReadsBackUnchanged) {
    const std::string tricky = "a/b\\c\"d\n\x7f/\xE2\x80\xA8\xF0\x9F\x8E\xA4//";
    const std::optional<std::string> text = serializeReply({{"uid", tricky}});
    ASSERT_TRUE(text);
    EXPECT_EQ(json::parse(*text)["uid"], tricky);
}

}  // namespace
}  // namespace zentavo::mic
