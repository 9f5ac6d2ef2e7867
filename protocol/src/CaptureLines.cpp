/*
 * Writes the capture's text lines and reads them back. Writers and parsers share the fixed wording
 * through the constants below, and every number passes through conversions that ignore the
 * process's locale, so a line reads back the same on both sides. parseCaptureLine strips the
 * newline, keeps the text, then tries one form after another until one fits. Lines about a stream
 * mismatch, a lost host, refused stream usage or a failed late exclusion have a writer but no
 * parser of their own here.
 */
#include "zentavo/protocol/CaptureLines.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "LocaleFreeNumbers.h"

namespace zentavo::protocol {

namespace {

// Enough fractional digits for the smallest subnormal double.
constexpr int MAX_FRACTION_DIGITS = 1100;

// Each piece serves both the writer and the parser of its line, spaces and punctuation included,
// so a change of wording here reaches both at once. Helpers and readers built from different
// wordings would no longer understand each other.
constexpr std::string_view EXCLUDING_START = "excluding ";
constexpr std::string_view EXCLUDING_MIDDLE = " pids (rest have no audio objects), mute=";
constexpr std::string_view TAP_FORMAT_START = "tap format: ";
constexpr std::string_view RATE_CHANGED_START = "capture sample rate changed: ";
constexpr std::string_view DROPPED_START = "dropped: ";
constexpr std::string_view DROPPED_END = " s of audio that the reader did not take in time";
constexpr std::string_view REBUILT_START = "device rebuilt: over ";
constexpr std::string_view REBUILT_MIDDLE = ", because ";
constexpr std::string_view CLOCK_START = "clock: sample ";

// Takes `prefix` off the front of `text`; whether it was there.
bool consume(std::string_view& text, std::string_view prefix) {
    // On a mismatch the text stays untouched, so the caller can still try something else on it.
    if (!text.starts_with(prefix)) return false;
    text.remove_prefix(prefix.size());
    return true;
}

// A whole decimal number off the front of `text`, digits only.
template <typename Number>
std::optional<Number> consumeNumber(std::string_view& text) {
    Number value{};
    // from_chars would accept a minus sign for the signed types, so the first character is checked
    // beforehand: "-5" is turned away. A number too large for the type gives an error below and is
    // refused too, not clipped.
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

// A rate as formatRate writes it, off the front of `text`.
std::optional<double> consumeRate(std::string_view& text) {
    // The rate ends at the first space, which stays in the text for the caller to match: "48000.0
    // Hz, 2 ch" gives 48000 and leaves " Hz, 2 ch". A text without a space, or starting with one,
    // holds no rate.
    const std::size_t length = text.find(' ');
    if (length == 0 || length == std::string_view::npos) return std::nullopt;
    const std::optional<double> value = parseDecimal(text.substr(0, length));
    if (!value) return std::nullopt;
    text.remove_prefix(length);
    return value;
}

bool parseExcluding(std::string_view text, CaptureLine& line) {
    if (!consume(text, EXCLUDING_START)) return false;
    const std::optional<std::int64_t> objects = consumeNumber<std::int64_t>(text);
    if (!objects || !consume(text, " of ")) return false;
    const std::optional<std::int64_t> pids = consumeNumber<std::int64_t>(text);
    if (!pids || !consume(text, EXCLUDING_MIDDLE) || (text != "true" && text != "false")) return false;
    // Fields are set only after the whole text has matched, here and in the other parsers, so a
    // failed attempt leaves the line clean for the next one. "excluding 2 of 3 pids (rest have no
    // audio objects), mute=true" sets 2, 3 and true.
    line.excludedObjects = *objects;
    line.requestedPids = *pids;
    line.mute = text == "true";
    return true;
}

bool parseTapFormat(std::string_view text, CaptureLine& line) {
    if (!consume(text, TAP_FORMAT_START)) return false;
    const std::optional<double> rate = consumeRate(text);
    if (!rate || !consume(text, " Hz, ")) return false;
    const std::optional<std::uint32_t> channels = consumeNumber<std::uint32_t>(text);
    // What remains must be exactly the unit; trailing text makes the line unrecognized.
    if (!channels || text != " ch") return false;
    line.rateHz = *rate;
    line.channels = *channels;
    return true;
}

bool parseRateChanged(std::string_view text, CaptureLine& line) {
    if (!consume(text, RATE_CHANGED_START)) return false;
    const std::optional<double> rate = consumeRate(text);
    if (!rate || text != " Hz") return false;
    line.rateHz = *rate;
    return true;
}

bool parseDropped(std::string_view text, CaptureLine& line) {
    // The ending is looked for after the start has been removed, so the two cannot overlap in a
    // short text.
    if (!consume(text, DROPPED_START) || !text.ends_with(DROPPED_END)) return false;
    text.remove_suffix(DROPPED_END.size());
    // parseDecimal takes a leading minus, which a dropped duration cannot have, so the sign is
    // refused first.
    const std::optional<double> seconds = text.empty() || text.front() == '-' ? std::nullopt : parseDecimal(text);
    if (!seconds) return false;
    line.seconds = *seconds;
    return true;
}

bool parseDeviceRebuilt(std::string_view text, CaptureLine& line) {
    if (!consume(text, REBUILT_START)) return false;
    // The first separator splits the line, so a reason may itself contain ", because ". The UID
    // must not be empty, but the reason may be.
    const std::size_t middle = text.find(REBUILT_MIDDLE);
    if (middle == std::string_view::npos || middle == 0) return false;
    line.outputUID = std::string(text.substr(0, middle));
    line.reason = std::string(text.substr(middle + REBUILT_MIDDLE.size()));
    return true;
}

bool parseClock(std::string_view text, CaptureLine& line) {
    if (!consume(text, CLOCK_START)) return false;
    const std::optional<std::uint64_t> sample = consumeNumber<std::uint64_t>(text);
    if (!sample || !consume(text, " at ")) return false;
    const std::optional<std::uint64_t> nanoseconds = consumeNumber<std::uint64_t>(text);
    if (!nanoseconds || text != " ns") return false;
    line.sample = *sample;
    line.nanoseconds = *nanoseconds;
    return true;
}

std::string_view withoutNewline(std::string_view text) {
    if (text.ends_with('\n')) text.remove_suffix(1);
    return text;
}

}  // namespace

std::string formatRate(double hertz) {
    // NaN equals nothing, itself included, so the loop below would run through every digit count
    // without a match. Infinity would match at once but then gain a ".0".
    if (std::isnan(hertz)) return "nan";
    if (std::isinf(hertz)) return hertz > 0 ? "inf" : "-inf";
    // The fewest fractional digits whose correctly rounded decimal reads back to the same double.
    // (The C++ library's shortest-form conversion is not on every system the helper runs on.)
    std::string formatted;
    // For 44099.5, zero digits give "44100", which reads back as another number, and one digit
    // gives "44099.5", which matches.
    for (int digits = 0; digits <= MAX_FRACTION_DIGITS; ++digits) {
        formatted = formatFixed(hertz, digits);
        if (parseDecimal(formatted) == hertz) break;
    }
    // A whole rate matches with no fraction at all, so 48000 becomes "48000.0" here.
    if (formatted.find('.') == std::string::npos) formatted += ".0";
    return formatted;
}

std::string excludingLine(std::size_t processObjects, std::size_t pids, bool mute) {
    return std::string(EXCLUDING_START) + std::to_string(processObjects) + " of " + std::to_string(pids) +
           std::string(EXCLUDING_MIDDLE) + (mute ? "true" : "false") + "\n";
}

std::string tapFormatLine(double rateHz, std::uint32_t channels) {
    return std::string(TAP_FORMAT_START) + formatRate(rateHz) + " Hz, " + std::to_string(channels) + " ch\n";
}

std::string rateChangedLine(double rateHz) { return std::string(RATE_CHANGED_START) + formatRate(rateHz) + " Hz\n"; }

std::string errorLine(std::string_view description) { return std::string(ERROR_PREFIX) + std::string(description) + "\n"; }

// A stream rate or channel count that is absent is written as "unknown"; the tap's own values are
// required.
std::string tapStreamMismatchLine(std::uint32_t stream, std::optional<double> streamRateHz,
                                  std::optional<std::uint32_t> streamChannels, double tapRateHz,
                                  std::uint32_t tapChannels) {
    return "tap stream: stream " + std::to_string(stream) + " of the aggregate is " +
           (streamRateHz ? formatRate(*streamRateHz) + " Hz" : std::string("unknown Hz")) + ", " +
           (streamChannels ? std::to_string(*streamChannels) : std::string("unknown")) + " ch; the tap is " +
           formatRate(tapRateHz) + " Hz, " + std::to_string(tapChannels) + " ch\n";
}

std::string hostGoneLine(std::int64_t host) {
    return "host gone: process " + std::to_string(host) + " is no longer this capture's parent; the capture ends\n";
}

std::string streamUsageRefusedLine(std::int32_t status) {
    return "stream usage refused: " + std::to_string(status) + "; the output device's own inputs may be opened too\n";
}

std::string lateExclusionFailedLine(std::int32_t status) {
    return "late exclusion failed: " + std::to_string(status) + "; a listed process that starts playing later may be heard\n";
}

std::string droppedLine(double seconds) {
    // Three decimals keep milliseconds: 0.25 is written as "0.250", and a reader gets the rounded
    // value.
    return std::string(DROPPED_START) + formatFixed(seconds, 3) + std::string(DROPPED_END) + "\n";
}

std::string deviceRebuiltLine(std::string_view outputUID, std::string_view reason) {
    return std::string(REBUILT_START) + std::string(outputUID) + std::string(REBUILT_MIDDLE) + std::string(reason) + "\n";
}

std::string clockLine(std::uint64_t sample, std::uint64_t nanoseconds) {
    return std::string(CLOCK_START) + std::to_string(sample) + " at " + std::to_string(nanoseconds) + " ns\n";
}

CaptureLine parseCaptureLine(std::string_view text) {
    // The newline goes first because the parsers compare the end of the text exactly: " ch\n"
    // would not equal " ch".
    text = withoutNewline(text);
    CaptureLine line;
    line.line = std::string(text);
    // The first form that fits decides the kind. The two fixed lines are compared whole, an error
    // by its prefix alone, with its description left in the stored text. A line that fits none,
    // even one with a familiar start but a malformed number, keeps the kind a new CaptureLine has.
    if (text == withoutNewline(STARTED_LINE)) line.kind = CaptureLine::Kind::Started;
    else if (text == withoutNewline(SILENCE_LINE)) line.kind = CaptureLine::Kind::Silence;
    else if (text.starts_with(ERROR_PREFIX)) line.kind = CaptureLine::Kind::Error;
    else if (parseExcluding(text, line)) line.kind = CaptureLine::Kind::Excluding;
    else if (parseTapFormat(text, line)) line.kind = CaptureLine::Kind::TapFormat;
    else if (parseRateChanged(text, line)) line.kind = CaptureLine::Kind::RateChanged;
    else if (parseDropped(text, line)) line.kind = CaptureLine::Kind::Dropped;
    else if (parseDeviceRebuilt(text, line)) line.kind = CaptureLine::Kind::DeviceRebuilt;
    else if (parseClock(text, line)) line.kind = CaptureLine::Kind::Clock;
    return line;
}

const char* kindName(CaptureLine::Kind kind) {
    // Without a default label, compilers can warn when a new kind is missing here.
    switch (kind) {
        case CaptureLine::Kind::Excluding: return "Excluding";
        case CaptureLine::Kind::TapFormat: return "TapFormat";
        case CaptureLine::Kind::Started: return "Started";
        case CaptureLine::Kind::RateChanged: return "RateChanged";
        case CaptureLine::Kind::Silence: return "Silence";
        case CaptureLine::Kind::Error: return "Error";
        case CaptureLine::Kind::Dropped: return "Dropped";
        case CaptureLine::Kind::DeviceRebuilt: return "DeviceRebuilt";
        case CaptureLine::Kind::Clock: return "Clock";
        case CaptureLine::Kind::Other: return "Other";
    }
    // Reached only by a value outside the named kinds.
    return "Other";
}

}  // namespace zentavo::protocol
