// The protocol's lines: what each writer writes, and that its parser reads it back, and nothing
// that is not one.

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>

#include "zentavo/protocol/CaptureLines.h"
#include "zentavo/protocol/FilterLines.h"
#include "zentavo/protocol/Packet.h"

namespace zentavo::protocol {
namespace {

// The values are given in the order erl, erle, delay_ms, residual, and an absent one leaves out
// its label too. With none present the bare word "stats" remains, which is still a valid line.
TEST(StatisticsLine, PrintsPresentItemsInOrderWithTwoDecimals) {
    EXPECT_EQ(formatStatisticsLine({}), "stats\n");
    EXPECT_EQ(formatStatisticsLine({12.3, 25.04, 64, std::nullopt}), "stats erl=12.30 erle=25.04 delay_ms=64\n");
    EXPECT_EQ(formatStatisticsLine({12.5, -3.456, -1, 0.1}), "stats erl=12.50 erle=-3.46 delay_ms=-1 residual=0.10\n");
    // Two decimals round rather than cut: 0.999 is written as 1.00.
    EXPECT_EQ(formatStatisticsLine({std::nullopt, std::nullopt, std::nullopt, 0.999}), "stats residual=1.00\n");
    EXPECT_EQ(formatStatisticsLine({std::nullopt, 7.0, std::nullopt, std::nullopt}), "stats erle=7.00\n");
    // The lowest double has 309 digits before the point in fixed notation, so a small fixed buffer
    // would cut the line. Just the leading digits and the tail are compared; rfind with position 0
    // asks whether the text starts with the given prefix.
    const std::string extreme = formatStatisticsLine({-1.7976931348623157e308, std::nullopt, INT32_MIN, std::nullopt});
    EXPECT_EQ(extreme.rfind("stats erl=-179769313486231570", 0), 0u);
    EXPECT_NE(extreme.find(".00 delay_ms=-2147483648\n"), std::string::npos);
}

TEST(StatisticsLine, ReadsBackWhatIsWrittenAndNothingElse) {
    // These values survive two decimals exactly, so equality holds after the round trip. A value
    // such as -3.456 would come back as -3.46.
    for (const FilterStatistics& written : {FilterStatistics{}, FilterStatistics{12.5, -25.25, 64, std::nullopt},
                                            FilterStatistics{std::nullopt, std::nullopt, INT32_MIN, 0.25}}) {
        EXPECT_EQ(parseStatisticsLine(formatStatisticsLine(written)), written);
    }
    // Read here without the newline that the writer adds: the parser takes both forms.
    const std::optional<FilterStatistics> read = parseStatisticsLine("stats erl=12.30 erle=-25.04 delay_ms=64");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->echoReturnLossDb, 12.3);
    EXPECT_EQ(read->echoReturnLossEnhancementDb, -25.04);
    EXPECT_EQ(read->delayMs, 64);
    EXPECT_FALSE(read->residualEchoLikelihood);
    EXPECT_EQ(parseStatisticsLine("stats future=1.00 erl=1.00")->echoReturnLossDb, 1.0) << "unknown labels are passed over";
    // A delay is a whole number in the 32-bit range: anything else is no statistics line (and a
    // NaN never reaches an integer).
    for (const char* line : {"started", "stats erl=", "stats erl=1.0x", "statistics erl=1", "stats  erl=1", "error: x",
                             "stats delay_ms=nan", "stats delay_ms=1.5", "stats delay_ms=2147483648", "stats delay_ms=",
                             "stats erl= 1"}) {
        // A number must use up its whole item, so "1.0x" is refused for its last letter.
        // 2147483648 is one more than a signed 32-bit integer holds.
        EXPECT_FALSE(parseStatisticsLine(line)) << line;
    }
}

TEST(RateText, ShortestRoundTripWithAPointOnWholeNumbers) {
    // A rate is written with the fewest digits that read back as the same double, and whole
    // numbers get ".0" added. Zero keeps its sign, and infinities and NaN are plain words without
    // a point.
    const std::vector<std::pair<double, const char*>> cases = {
        {48000.0, "48000.0"},
        {44100.0, "44100.0"},
        {44099.5, "44099.5"},
        {44100.5, "44100.5"},
        {100000.0, "100000.0"},
        {192000.0, "192000.0"},
        {1e6, "1000000.0"},
        {1e20, "100000000000000000000.0"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-8000.0, "-8000.0"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& [rate, text] : cases) EXPECT_EQ(formatRate(rate), text) << text;
    // Hard cases for the shortest text: the next double above 48000, a fraction without an exact
    // form, and the smallest and largest positive doubles. Without an exponent, 5e-324 needs 323
    // zeros after the point before its 5, so the text can be far longer than a usual rate.
    for (const double rate : {48000.000000000007, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
        const std::string text = formatRate(rate);
        // Compared exactly, not within a tolerance: one digit too few would read back as a
        // neighbouring double.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), rate) << text;
        EXPECT_EQ(text.find_first_of("eE"), std::string::npos) << text;
    }
}

// Each writer's output goes straight into the parser, so a change of wording on one side alone
// fails here. The literal texts also pin the wording itself, which a round trip would not notice
// if both sides changed together.
TEST(CaptureLines, EachLineReadsBackAsWhatItSays) {
    const CaptureLine excluding = parseCaptureLine(excludingLine(1, 3, true));
    EXPECT_EQ(excluding.kind, CaptureLine::Kind::Excluding);
    EXPECT_EQ(excluding.line, "excluding 1 of 3 pids (rest have no audio objects), mute=true");
    EXPECT_EQ(excluding.excludedObjects, 1);
    EXPECT_EQ(excluding.requestedPids, 3);
    EXPECT_TRUE(excluding.mute);

    const CaptureLine format = parseCaptureLine(tapFormatLine(44099.5, 2));
    EXPECT_EQ(format.kind, CaptureLine::Kind::TapFormat);
    // The line field holds the text without its newline, though tapFormatLine writes one.
    EXPECT_EQ(format.line, "tap format: 44099.5 Hz, 2 ch");
    EXPECT_EQ(format.rateHz, 44099.5);
    EXPECT_EQ(format.channels, 2u);

    const CaptureLine changed = parseCaptureLine(rateChangedLine(44100.0));
    EXPECT_EQ(changed.kind, CaptureLine::Kind::RateChanged);
    EXPECT_EQ(changed.line, "capture sample rate changed: 44100.0 Hz");
    EXPECT_EQ(changed.rateHz, 44100.0);

    EXPECT_EQ(parseCaptureLine(STARTED_LINE).kind, CaptureLine::Kind::Started);
    EXPECT_EQ(parseCaptureLine(SILENCE_LINE).kind, CaptureLine::Kind::Silence);
    EXPECT_EQ(parseCaptureLine(errorLine("create aggregate failed: 1852797029")).kind, CaptureLine::Kind::Error);
    // This fixed line has to be recognised as an error just like those that errorLine builds.
    EXPECT_EQ(parseCaptureLine(NO_PROCESS_TAPS_LINE).kind, CaptureLine::Kind::Error);

    const CaptureLine dropped = parseCaptureLine(droppedLine(3.25));
    EXPECT_EQ(dropped.kind, CaptureLine::Kind::Dropped);
    // Seconds are written with three decimals; 3.25 needs just two, so it comes back exactly.
    EXPECT_EQ(dropped.line, "dropped: 3.250 s of audio that the reader did not take in time");
    EXPECT_EQ(dropped.seconds, 3.25);

    // The UID itself contains a comma and a space, so the parser cannot split at the first comma;
    // it has to find ", because " to separate UID and reason.
    const CaptureLine rebuilt = parseCaptureLine(deviceRebuiltLine("Built-In, Speakers", "the default output changed"));
    EXPECT_EQ(rebuilt.kind, CaptureLine::Kind::DeviceRebuilt);
    EXPECT_EQ(rebuilt.outputUID, "Built-In, Speakers");
    EXPECT_EQ(rebuilt.reason, "the default output changed");

    // The largest times a clock gives read back whole.
    const CaptureLine clock = parseCaptureLine(clockLine(16000, 18446744073709551615ULL));
    // The time is 2^64 - 1, whose 20 digits are more than a double can keep, so it has to be read
    // as an integer all the way.
    EXPECT_EQ(clock.kind, CaptureLine::Kind::Clock);
    EXPECT_EQ(clock.line, "clock: sample 16000 at 18446744073709551615 ns");
    EXPECT_EQ(clock.sample, 16000u);
    EXPECT_EQ(clock.nanoseconds, 18446744073709551615ULL);
}

TEST(CaptureLines, LinesThatAreAlmostOneAreOther) {
    for (const char* line : {"excluding 1 of 3 pids (rest have no audio objects), mute=maybe",
                             "excluding -1 of 3 pids (rest have no audio objects), mute=true",
                             "excluding 1 of 3 pids (rest have no audio objects), mute=true and more",
                             "tap format: 48000.0 Hz, 2 ch!", "tap format: fast Hz, 2 ch", "tap format: 48000.0 Hz, -2 ch",
                             "capture sample rate changed: Hz", "capture sample rate changed: 44100.0 kHz", "Started", "",
                             "dropped: -1.000 s of audio that the reader did not take in time",
                             "dropped: soon s of audio that the reader did not take in time", "dropped: 1.000 s",
                             "device rebuilt: over , because x", "device rebuilt: over X",
                             "clock: sample 1 at 2 ms", "clock: sample -1 at 2 ns", "clock: sample 1 at 18446744073709551616 ns",
                             "clock: sample 1 at 2 ns later"}) {
        // A near miss becomes Other instead of a half-filled line of the kind it resembles. Among
        // them are text after the end, negative counts, an empty UID, a missing reason and
        // 18446744073709551616, one past the 64-bit range.
        EXPECT_EQ(parseCaptureLine(line).kind, CaptureLine::Kind::Other) << line;
    }
    EXPECT_STREQ(kindName(CaptureLine::Kind::RateChanged), "RateChanged");
}

TEST(Packets, HeadersAreLittleEndianWithZeroPadding) {
    // Byte 0 holds the kind, bytes 1 to 3 are zero and bytes 4 to 7 hold the sample count, lowest
    // byte first. Here the kind is 3 and the count 0xA0, which is 160 samples.
    EXPECT_EQ(OUTPUT_HEADER, (HeaderBytes{3, 0, 0, 0, 0xA0, 0, 0, 0}));
    // Four different bytes in the count show any swap: 0x01020304 must appear as 4, 3, 2, 1.
    const HeaderBytes odd = makeHeader(PacketKind::NearEnd, 0x01020304);
    EXPECT_EQ(odd, (HeaderBytes{2, 0, 0, 0, 4, 3, 2, 1}));
    EXPECT_EQ(headerKind(odd), 2);
    EXPECT_EQ(headerSampleCount(odd), 0x01020304u);
}

// The process in a locale whose decimal separator is a comma, as a host's GUI toolkit leaves it,
// compiled into a folder of the test's own (LOCPATH); the "C" locale again at the end.
class CommaDecimalLocale {
public:
    // Any failure on the way leaves active false, so a test has to look at it before relying on
    // the comma.
    CommaDecimalLocale() {
        // The process id keeps test programs that run at the same time out of each other's folder.
        folder = std::filesystem::temp_directory_path() / ("zentavo-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder);
        // A slash in the output name makes localedef write to that path instead of the system's
        // locale archive, so no special rights are needed. The quotes keep a temporary path with
        // spaces in one piece.
        const std::string compile = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        if (std::system(compile.c_str()) != 0) return;
        ::setenv("LOCPATH", folder.c_str(), 1);
        // setlocale looks for the locale's files when it is called, so LOCPATH has to be set
        // before this. It returns null and changes nothing if the locale cannot be loaded.
        active = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
    ~CommaDecimalLocale() {
        // The locale belongs to the whole process, and tests that follow would inherit the comma.
        // It is put back before its folder is removed.
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        std::filesystem::remove_all(folder);
    }
    bool active = false;

private:
    std::filesystem::path folder;
};

// The printf and strtod families follow the process locale, so lines built or read with them would
// change here. Both directions are checked: first what the writers produce, then what the parsers
// accept.
TEST(ProtocolLines, AreTheSameBytesInAHostsCommaDecimalLocale) {
    // Must live to the end of the test, as its destructor brings the "C" locale back; that also
    // happens when the test is skipped or an assertion returns early.
    const CommaDecimalLocale locale;
    if (!locale.active) GTEST_SKIP() << "no de_DE locale can be compiled here (localedef and the locales package)";
    char probe[16];
    // Proves that the comma is really in force. Without this, the checks below could pass simply
    // because the locale had not changed.
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5") << "the locale is in force for the process";

    EXPECT_EQ(tapFormatLine(44100.5, 2), "tap format: 44100.5 Hz, 2 ch\n");
    EXPECT_EQ(rateChangedLine(48000.0), "capture sample rate changed: 48000.0 Hz\n");
    EXPECT_EQ(formatStatisticsLine({12.5, -3.456, 64, 0.1}), "stats erl=12.50 erle=-3.46 delay_ms=64 residual=0.10\n");
    const CaptureLine format = parseCaptureLine("tap format: 44100.5 Hz, 2 ch\n");
    EXPECT_EQ(format.kind, CaptureLine::Kind::TapFormat);
    // A reader that followed the locale would stop at the point and give 44100, or refuse the
    // line.
    EXPECT_EQ(format.rateHz, 44100.5);
    EXPECT_EQ(parseCaptureLine("capture sample rate changed: 44100.0 Hz").kind, CaptureLine::Kind::RateChanged);
    const std::optional<FilterStatistics> statistics = parseStatisticsLine("stats erl=12.50 erle=-3.46 delay_ms=64\n");
    ASSERT_TRUE(statistics);
    EXPECT_EQ(statistics->echoReturnLossEnhancementDb, -3.46);
    // The comma form is no line of the protocol, in any locale.
    EXPECT_FALSE(parseStatisticsLine("stats erl=12,50\n"));
}

}  // namespace
}  // namespace zentavo::protocol
