#pragma once
// ZentavoMicHelper's command words and the replies of its device commands, each writer beside its
// parser: the helper writes a reply as one compact JSON line on standard output, the client
// library reads it back. A reply's text has every forward slash escaped ("\/"), non-ASCII as raw
// UTF-8 (bytes that are not UTF-8 replaced by U+FFFD) and control characters escaped.
//
// Failures: a reply's "error" is either "not_found" or the platform's 32-bit status; the commands
// of the "success" shape say {"success":false,"error":...}, the others {"error":...}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zentavo::protocol {

inline constexpr std::string_view LIST_COMMAND = "list";
inline constexpr std::string_view CREATE_COMMAND = "create";
inline constexpr std::string_view DESTROY_COMMAND = "destroy";
inline constexpr std::string_view STATUS_COMMAND = "status";
inline constexpr std::string_view GET_INPUT_DEFAULT_COMMAND = "get-input-default";
inline constexpr std::string_view SET_INPUT_DEFAULT_COMMAND = "set-input-default";
inline constexpr std::string_view GET_REAL_MIC_COMMAND = "get-real-mic";
inline constexpr std::string_view CAPTURE_COMMAND = "capture-incoming";
// capture-incoming PIDS mute: the tapped processes are silenced while the capture runs.
inline constexpr std::string_view MUTE_ARGUMENT = "mute";
inline constexpr std::string_view NOT_FOUND_ERROR = "not_found";

struct ListedDevice {
    std::uint32_t id = 0;
    std::string name;
    std::string uid;
    bool operator==(const ListedDevice&) const = default;
};

struct DeviceIdentity {
    std::string uid;
    std::string name;
    bool operator==(const DeviceIdentity&) const = default;
};

// The virtual microphone as "status" reports it, when it exists.
struct VirtualMicState {
    std::uint32_t deviceId = 0;
    std::vector<std::string> subDevices;  // UIDs
    std::string mainSubDevice;            // UID
    bool operator==(const VirtualMicState&) const = default;
};

// How a device command failed: nothing found (no status), or the platform's status.
struct DeviceFailure {
    std::optional<std::int32_t> status;
    bool operator==(const DeviceFailure&) const = default;
};

// What a command that hands back nothing but its success hands back.
struct Succeeded {
    bool operator==(const Succeeded&) const = default;
};

// The writers: the reply's text, without the newline.
std::string listReply(const std::vector<ListedDevice>& devices);          // "list"
std::string succeededReply();                                             // "destroy", "set-input-default"
std::string createdReply(std::uint32_t deviceId);                         // "create"
std::string defaultInputReply(const DeviceIdentity& device);              // "get-input-default"
std::string realMicReply(const DeviceIdentity& device);                   // "get-real-mic"
std::string statusReply(const std::optional<VirtualMicState>& state);     // "status"
// A failure of a command of the "success" shape, and one of "get-real-mic".
std::string failedReply(const DeviceFailure& failure);
std::string realMicFailedReply(const DeviceFailure& failure);
// What the helper answers when it cannot run a command at all (a missing argument, an unknown
// command word): {"error": message}.
std::string argumentErrorReply(std::string_view message);

// What a reply said: the command's answer, its failure, or why the text is no reply of the
// command (a phrase that names what is wrong and shows the start of what came).
struct BrokenReply {
    std::string why;
};
template <class T>
using DeviceReply = std::variant<T, DeviceFailure, BrokenReply>;

// The parsers, each of one reply line (its newline may be there or not).
DeviceReply<std::vector<ListedDevice>> parseListReply(std::string_view line);
DeviceReply<Succeeded> parseSucceededReply(std::string_view line);
DeviceReply<std::uint32_t> parseCreatedReply(std::string_view line);
DeviceReply<DeviceIdentity> parseDefaultInputReply(std::string_view line);
DeviceReply<DeviceIdentity> parseRealMicReply(std::string_view line);
// Absent: the virtual microphone does not exist.
DeviceReply<std::optional<VirtualMicState>> parseStatusReply(std::string_view line);

// The start of a text for a message: at most 200 bytes, control characters as spaces, "..."
// where it was cut.
std::string replyExcerpt(std::string_view text);

}  // namespace zentavo::protocol
