#include "CaptureCommand.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "JsonReply.h"
#include "ZentavoSystemAudioCapture.h"

namespace zentavo::mic {

namespace {

constexpr int EXIT_STOPPED = 0;
constexpr int EXIT_FAILED = 1;

std::optional<std::int32_t> parsePid(std::string_view piece) {
    std::size_t i = 0;
    bool negative = false;
    if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
    if (i == piece.size()) return std::nullopt;
    std::int64_t magnitude = 0;
    for (; i < piece.size(); ++i) {
        if (piece[i] < '0' || piece[i] > '9') return std::nullopt;
        magnitude = magnitude * 10 + (piece[i] - '0');
        if (magnitude > 2147483648LL) return std::nullopt;  // beyond every 32-bit value
    }
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

void writeError(const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Ends the process at once, touching no stream: the capture queue may be blocked inside a write
// to standard output, holding that stream's lock, and every block it has written is already
// flushed. Safe in a signal handler. On Linux the system call is made directly, because sanitizer
// runtimes wrap _exit with a flush of every stream, which would wait for that lock.
[[noreturn]] void endProcessNow(int status) {
#if defined(__linux__)
    ::syscall(SYS_exit_group, status);
#endif
    ::_exit(status);
}

void stopNow(int) { endProcessNow(EXIT_STOPPED); }

void installStopHandlers() {
    struct sigaction action{};
    action.sa_handler = stopNow;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

// The main thread's run loop: a repeating timer that ends the process once the parent that
// started it has gone. An orphan is adopted by process 1 or by a subreaper, so any change of the
// parent process ID counts.
[[noreturn]] void watchParentForever(pid_t startingParent) {
    const auto interval = std::chrono::seconds(WATCHDOG_INTERVAL_SECONDS);
    for (auto next = std::chrono::steady_clock::now() + interval;; next += interval) {
        std::this_thread::sleep_until(next);
        if (::getppid() != startingParent) endProcessNow(EXIT_STOPPED);
    }
}

}  // namespace

std::vector<std::int32_t> parsePidList(std::string_view text) {
    std::vector<std::int32_t> pids;
    while (true) {
        const std::size_t comma = text.find(',');
        if (const std::optional<std::int32_t> pid = parsePid(text.substr(0, comma))) pids.push_back(*pid);
        if (comma == std::string_view::npos) return pids;
        text.remove_prefix(comma + 1);
    }
}

bool muteRequested(const Arguments& arguments) { return arguments.size() > 3 && arguments[3] == "mute"; }

int runCaptureCommand(const Arguments& arguments) {
    const pid_t startingParent = ::getppid();
    if (arguments.size() < 3) {
        jsonPrint({{"error", "capture-incoming needs comma-separated pid list"}});
        return EXIT_FAILED;
    }
    const std::vector<std::int32_t> pids = parsePidList(arguments[2]);
    const bool mute = muteRequested(arguments);
    if (!hw::processTapsAvailable()) {
        writeError("error: requires macOS 14.2+\n");
        return EXIT_FAILED;
    }

    const auto capture = std::make_shared<SystemAudioTapCapture>();
    try {
        capture->start(pids, mute);
    } catch (const CaptureError& error) {
        writeError("error: " + error.description() + "\n");
        return EXIT_FAILED;
    }
    writeError("started\n");
    installStopHandlers();
    watchParentForever(startingParent);
}

}  // namespace zentavo::mic
