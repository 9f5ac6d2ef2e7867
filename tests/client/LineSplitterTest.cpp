/*
 * Feeds byte chunks to a LineSplitter and checks the lines that come back. Bytes go in with
 * append, next is called until it has no further line to give, and finish hands out an unended
 * rest once the input is over. A line over the limit comes out cut, with a newline added, and its
 * remaining bytes are dropped up to the real newline.
 */
#include "LineSplitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zentavo::client {
namespace {

// Feeds `chunks` one after another and collects every line handed out, the last at the end.
std::vector<std::string> linesOf(const std::vector<std::string>& chunks, std::size_t maxLine) {
    LineSplitter splitter(maxLine);
    std::vector<std::string> lines;
    for (const std::string& chunk : chunks) {
        splitter.append(chunk.data(), chunk.size());
        while (std::optional<std::string> line = splitter.next()) lines.push_back(*line);
    }
    if (std::optional<std::string> last = splitter.finish()) lines.push_back(*last);
    return lines;
}

TEST(LineSplitter, CutsLinesWhereverTheChunksEndAndKeepsLongOnesShort) {
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"whole lines", {"a\nb\n"}, {"a\n", "b\n"}},
        {"a line across chunks", {"he", "llo", "\nwor", "ld\n"}, {"hello\n", "world\n"}},
        {"the last without a newline", {"a\nrest"}, {"a\n", "rest"}},
        {"nothing", {}, {}},
        {"empty lines", {"\n\n"}, {"\n", "\n"}},
        {"too long: cut, the rest dropped", {"abcdefgh", "ij\nk\n"}, {"abcdef\n", "k\n"}},
        {"too long at the end: cut, no tail", {"abcdefghi"}, {"abcdef\n"}},
        {"exactly the longest kept", {"abcdef\n"}, {"abcdef\n"}},
        {"a long line's tail across many chunks", {"abcde", "fghij", "klmno", "p\nok\n"}, {"abcdef\n", "ok\n"}},
    };
    // The limit of 6 does not count the newline: "abcdef\n" passes whole, while "abcdefghi"
    // becomes "abcdef\n".
    for (const Case& c : cases) EXPECT_EQ(linesOf(c.chunks, 6), c.lines) << c.name;
}

TEST(LineSplitter, AFloodWithoutNewlinesIsHandedOutInPiecesOfTheLongestKept) {
    LineSplitter splitter;
    const std::string flood(3 * MAX_LINE_BYTES, 'x');
    std::size_t handedOut = 0;
    for (std::size_t i = 0; i < flood.size(); i += 1000) {
        // The last chunk is shorter when the flood's size is not a multiple of 1000.
        splitter.append(flood.data() + i, std::min<std::size_t>(1000, flood.size() - i));
        while (std::optional<std::string> line = splitter.next()) {
            // The extra byte is the newline that the splitter puts after a cut line.
            EXPECT_EQ(line->size(), MAX_LINE_BYTES + 1);
            ++handedOut;
        }
    }
    EXPECT_EQ(handedOut, 1u);  // the first piece; the rest belongs to the same line
    // The cut line was already handed out, so its dropped tail must not appear as a last line.
    EXPECT_FALSE(splitter.finish());
}

}  // namespace
}  // namespace zentavo::client
