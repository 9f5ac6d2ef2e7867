// The client library against helpers that misbehave (small scripts standing in for them): every
// wait ends, nothing a helper writes can crash the host or take its memory, and every failure
// says what happened.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "HelperPaths.h"
#include "SimulatedMachine.h"
#include "zentavo/client/DeviceHelper.h"
#include "zentavo/client/EchoFilterSession.h"
#include "HelperFolders.h"
#include "zentavo/client/HelperLocation.h"
#include "zentavo/client/IncomingCaptureSession.h"

namespace zentavo::testing {
namespace {

using client::Clock;
using client::Error;
using client::ExitStatus;
using client::Frame;
using nlohmann::json;

// A folder of stand-in helpers, each a shell script.
class FakeHelpers {
public:
    // mkdtemp writes the folder's real name over the six X characters inside the buffer it is
    // given, so the pattern is a mutable string passed by data() and not a literal.
    FakeHelpers() {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-fakes-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
    }
    // Takes the scripts away together with the marker files that tests put in the folder. A
    // session declared after its FakeHelpers is destroyed before it, so the folder outlives the
    // helper started from it.
    ~FakeHelpers() { std::filesystem::remove_all(folder); }

    // Writes the body under a `#!/bin/sh` line and returns the full path, ready for use as a
    // helperPath. Making the same name again overwrites the earlier script.
    std::string make(const std::string& name, const std::string& body) const {
        const std::string path = (folder / name).string();
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement. That must come before a helper starts, since Linux refuses to execute a file
        // that is still open for writing.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
        return path;
    }

    // Public because tests also keep marker files here ("go", "background", "ran") through which
    // they and the scripts signal to each other.
    std::filesystem::path folder;
};

// A filter session on a stand-in helper with the given script and reply timeout.
client::Result<client::EchoFilterSession> startFakeFilter(const FakeHelpers& fakes, const std::string& name,
                                                          const std::string& body, std::chrono::milliseconds replyTimeout) {
    // The start timeout keeps its default here. A test that needs another one fills in the options
    // itself.
    client::FilterOptions options;
    options.helperPath = fakes.make(name, body);
    options.replyTimeout = replyTimeout;
    return client::EchoFilterSession::start(options);
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Value-initialised, so each sample is zero.
const Frame SILENCE{};

// Runs with two different limits, so a fixed limit built into the library could not pass both.
// With 200 ms the wait must last between 0.2 s and 1.2 s, with 700 ms between 0.7 s and 1.7 s,
// while the helper itself would sleep for 30 s.
TEST(ClientWaits, AStartThatTimesOutSaysSoAtItsDeadline) {
    FakeHelpers fakes;
    for (const int timeoutMs : {200, 700}) {
        client::FilterOptions filter;
        // `exec` replaces the shell with sleep, so the process the library started is the one that
        // sleeps and no child of the shell is left behind.
        filter.helperPath = fakes.make("mute-filter", "exec sleep 30");
        filter.startTimeout = std::chrono::milliseconds(timeoutMs);
        const Clock::time_point start = Clock::now();
        const auto session = client::EchoFilterSession::start(filter);
        // Taken before any assertion, so that the figure covers the start alone.
        const double waited = secondsSince(start);
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, Error::Kind::StartFailed);
        EXPECT_NE(session.error().message.find("did not report readiness within " + std::to_string(timeoutMs) + " ms"),
                  std::string::npos)
            << session.error().message;
        EXPECT_GE(waited, timeoutMs / 1000.0);
        EXPECT_LT(waited, timeoutMs / 1000.0 + 1.0) << "the deadline, not the helper's end";

        client::CaptureOptions capture;
        capture.helperPath = filter.helperPath;
        capture.startTimeout = std::chrono::milliseconds(timeoutMs);
        const auto captured = client::IncomingCaptureSession::start(capture);
        ASSERT_FALSE(captured);
        EXPECT_NE(captured.error().message.find("did not start within"), std::string::npos) << captured.error().message;
    }
}

TEST(ClientWaits, AHelperThatIsAliveButSilentNeverHoldsTheHostUp) {
    FakeHelpers fakes;
    // Ready, then it neither reads nor writes; a background child of its own keeps its streams.
    const std::string body = "sleep 5 &\necho started >&2\nexec sleep 60";
    auto session = startFakeFilter(fakes, "silent-filter", body, std::chrono::milliseconds(300));
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_GT(session->pid(), 0);

    Clock::time_point start = Clock::now();
    // Frames go into the pipe until it is full; then the send gives up at its deadline.
    client::Result<Frame> cleaned = session->process(SILENCE, SILENCE);
    // The helper never reads, so the kind must be TimedOut and not a failure of the helper, which
    // is still alive.
    EXPECT_EQ(cleaned.error().kind, Error::Kind::TimedOut) << cleaned.error().message;
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_TRUE(session->tryReceiveCleaned()) << "nothing yet, and no waiting";

    start = Clock::now();
    const auto ended = session->end();
    // The background `sleep 5` inherited the helper's streams and holds them open after the helper
    // is killed. An end() that waited for those streams to close would take about 5 s, and the 2 s
    // bound catches that.
    EXPECT_LT(secondsSince(start), 2.0) << "the end is not held up by the helper or its background child";
    ASSERT_TRUE(ended);
    // `exec sleep 60` never reads the end packet and does not exit within the wait, so the
    // recorded ending is the library's own SIGKILL.
    EXPECT_EQ(ended->status, ExitStatus::bySignal(SIGKILL));

    // The destructor of a session still running does not wait long either.
    auto abandoned = startFakeFilter(fakes, "silent-filter", body, std::chrono::milliseconds(300));
    ASSERT_TRUE(abandoned);
    start = Clock::now();
    // Assigning an error to the result destroys the session it held, which runs the session's
    // destructor inside the timed stretch.
    abandoned = client::Error{};
    EXPECT_LT(secondsSince(start), 2.0);
}

TEST(ClientWaits, StopFromAnotherThreadEndsAWaitingCallAtOnce) {
    json machine = machineWithDevices(json::parse(R"([{"id": 91, "uid": "Speakers", "name": "Speakers"}])"));
    // Must match the id of the one device listed above, which makes Speakers the default output.
    machine["defaultOutput"] = 91;
    machine["tap"] = {{"rate", 48000.0}, {"actualRate", 1.0}, {"framesPerBuffer", 480}};  // a frame a second: never a whole one
    SimulatedMachine simulated(machine);
    client::CaptureOptions options;
    options.helperPath = MIC_HELPER;
    options.environment = {{"ZENTAVO_AUDIO_SIM", simulated.machinePath().string()}};
    // Far above the 2 s bound checked below, so a read that ends in time can only have been ended
    // by stop().
    options.frameTimeout = std::chrono::seconds(60);
    auto session = client::IncomingCaptureSession::start(options);
    ASSERT_TRUE(session) << session.error().message;
    // Written by the stopper thread and read by the test's thread, hence atomic. It counts from
    // the same start as the read, so it includes the 300 ms of sleep before the stop.
    std::atomic<double> stoppedAfter{0.0};
    const Clock::time_point start = Clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto ending = session->stop();
        stoppedAfter = secondsSince(start);
        EXPECT_TRUE(ending);
    });
    const client::Result<Frame> frame = session->readFrame();
    const double waited = secondsSince(start);
    // Joined before the first ASSERT: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable ends the whole program.
    stopper.join();
    ASSERT_FALSE(frame);
    EXPECT_EQ(frame.error().kind, Error::Kind::Stopped);
    EXPECT_LT(waited, 2.0);
    EXPECT_LT(stoppedAfter.load(), 3.0);
}

// The script needs its shell loop, because the shell has to stay alive with SIGTERM ignored. The
// reply timeout is 20 s and stop() comes after 0.3 s, so an end() that returns within 5 s was
// ended by the stop.
TEST(ClientWaits, StopEndsAnEndThatWaitsOnAHelperIgnoringItsEnd) {
    FakeHelpers fakes;
    // Ready, deaf to SIGTERM, and it never reads the end packet.
    auto session = startFakeFilter(fakes, "stubborn-filter", "trap '' TERM\necho started >&2\nwhile :; do sleep 1; done",
                                   std::chrono::seconds(20));
    ASSERT_TRUE(session) << session.error().message;
    const Clock::time_point start = Clock::now();
    std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        session->stop();
    });
    const auto ended = session->end();
    const double waited = secondsSince(start);
    stopper.join();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().kind, Error::Kind::Stopped);
    EXPECT_LT(waited, 5.0) << "the stop, not the reply timeout, ends the wait";
    // The first end() returned Stopped without the exit status. The second must still deliver it,
    // and it shows SIGKILL because the helper ignores SIGTERM.
    const auto later = session->end();
    ASSERT_TRUE(later) << "the ending is kept for a later end()";
    EXPECT_EQ(later->status, ExitStatus::bySignal(SIGKILL));
}

TEST(ClientWaits, ACancelTokenStopsAStartOrADeviceCommandThatWaits) {
    FakeHelpers fakes;
    const std::string hanging = fakes.make("hanging", "exec sleep 60");
    // Each entry makes one blocking call with the token it is given and returns that call's error.
    // Their limits are all 30 s, so a return within the 5 s checked below comes from the token and
    // not from a timeout.
    const std::vector<std::pair<const char*, std::function<Error(client::CancelToken)>>> waits = {
        {"filter start", [&](client::CancelToken token) {
             client::FilterOptions options;
             options.helperPath = hanging;
             options.startTimeout = std::chrono::seconds(30);
             options.cancel = token;
             return client::EchoFilterSession::start(options).error();
         }},
        {"capture start", [&](client::CancelToken token) {
             client::CaptureOptions options;
             options.helperPath = hanging;
             options.startTimeout = std::chrono::seconds(30);
             options.cancel = token;
             return client::IncomingCaptureSession::start(options).error();
         }},
        {"device command", [&](client::CancelToken token) {
             return client::DeviceHelper(hanging, {}, std::chrono::seconds(30), token).listDevices().error();
         }},
    };
    for (const auto& [what, wait] : waits) {
        const client::CancelToken token;
        const Clock::time_point start = Clock::now();
        // The thread holds a copy of the token and the waiting call is given another. Cancelling
        // one copy has to reach the others, so the copies must share one state.
        std::thread canceller([token] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            token.cancel();
        });
        const Error stopped = wait(token);
        const double waited = secondsSince(start);
        canceller.join();
        EXPECT_EQ(stopped.kind, Error::Kind::Stopped) << what << ": " << stopped.message;
        EXPECT_LT(waited, 5.0) << what;
        // The same token is used again without a new cancel, so cancellation has to be permanent.
        // A call that ignored the token would run into its 30 s limit and report another kind.
        const Error later = wait(token);
        EXPECT_EQ(later.kind, Error::Kind::Stopped) << what << ": a cancelled token refuses at once";
    }
}

TEST(ClientReplies, AHelperThatTheLibraryKillsIsNotReportedAsKilledFromOutside) {
    FakeHelpers fakes;
    // `exec >&-` closes the script's standard output while its process lives on, so the library
    // sees the end of the output without an exit. The message must then name the library's own
    // kill and must not read as if a signal had come from elsewhere.
    auto session = startFakeFilter(fakes, "closing-filter", "echo started >&2\nexec >&-\nexec sleep 60", std::chrono::seconds(2));
    ASSERT_TRUE(session) << session.error().message;
    const client::Result<Frame> cleaned = session->process(SILENCE, SILENCE);
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().kind, Error::Kind::HelperFailed);
    EXPECT_EQ(cleaned.error().message.find("ended with signal"), std::string::npos) << cleaned.error().message;
    EXPECT_NE(cleaned.error().message.find("its output ended; it did not end by itself, so this library killed it"),
              std::string::npos)
        << cleaned.error().message;
}

// Fills the session exactly to its limit with far-end and near-end pairs, then checks that one
// more near-end frame is refused. The refusal must leave the session intact: all the frames sent
// earlier can still be received, and the helper then exits with code 0.
TEST(ClientWaits, FramesInFlightAreBoundedSoThePipesNeverFillBothWays) {
    client::FilterOptions options;
    options.helperPath = AEC_HELPER;
    auto session = client::EchoFilterSession::start(options);
    ASSERT_TRUE(session) << session.error().message;
    for (std::size_t i = 0; i < client::MAX_FRAMES_IN_FLIGHT; ++i) {
        ASSERT_TRUE(session->sendFarEnd(SILENCE));
        ASSERT_TRUE(session->sendNearEnd(SILENCE));
    }
    const client::Result<> refused = session->sendNearEnd(SILENCE);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Error::Kind::Misuse);
    for (std::size_t i = 0; i < client::MAX_FRAMES_IN_FLIGHT; ++i) ASSERT_TRUE(session->receiveCleaned());
    EXPECT_EQ(session->framesInFlight(), 0u);
    const auto ended = session->end();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->status, ExitStatus::withCode(0));
}

// A stand-in filter that hands every near-end frame back as its cleaned frame, so that a frame
// says which step it is of; the step numbered `slowStep` waits until `go` exists.
std::string steppingFilter(const FakeHelpers& fakes, int slowStep, const std::filesystem::path& go) {
    // A packet is an 8-byte header and 640 bytes of samples, 648 in all. `iflag=fullblock` is
    // needed because a pipe may hand dd fewer bytes than asked, and with `count=1` a short read
    // would pass for a whole packet. The reply header is written byte by byte in octal: \240 is
    // 160, the number of 4-byte samples in 640 bytes. `n` counts from 0, like the steps of the
    // test, and the wait for `go` comes before any byte of that step's reply.
    return fakes.make("stepping-filter",
                      "echo started >&2\n"
                      "n=0\n"
                      "while :; do\n"
                      // the far-end packet; the end packet, or the end, ends it
                      "  [ \"$(dd bs=648 count=1 iflag=fullblock 2>/dev/null | wc -c)\" -eq 648 ] || exit 0\n"
                      "  dd bs=8 count=1 iflag=fullblock of=/dev/null 2>/dev/null\n"     // the near-end header
                      "  if [ $n -eq " + std::to_string(slowStep) + " ]; then while [ ! -e '" + go.string() +
                          "' ]; do sleep 0.02; done; fi\n"
                      "  printf '\\003\\000\\000\\000\\240\\000\\000\\000'\n"
                      "  dd bs=640 count=1 iflag=fullblock 2>/dev/null || exit 0\n"
                      "  n=$((n + 1))\n"
                      "done");
}

// Each sample carries the step's number. Small whole numbers are exact as floats, so the test can
// compare a returned sample with ==.
Frame stepFrame(int step) {
    Frame frame{};
    frame.fill(static_cast<float>(step));
    return frame;
}

// At step 3 the script blocks, and process() gives up after 1.5 s with that reply still owed.
// Before step 4 the `go` file appears, so the script sends frame 3 late and then frame 4. The call
// for step 4 must discard the first and return the second, which leaves one late frame counted and
// none in flight at the end.
TEST(ClientSteps, AProcessAfterATimeoutGetsItsOwnStepsFrameAndTheLateOneIsDropped) {
    FakeHelpers fakes;
    const std::filesystem::path go = fakes.folder / "go";
    client::FilterOptions options;
    options.helperPath = steppingFilter(fakes, 3, go);
    options.replyTimeout = std::chrono::milliseconds(1500);
    auto session = client::EchoFilterSession::start(options);
    ASSERT_TRUE(session) << session.error().message;
    for (int step = 0; step < 8; ++step) {
        // Has to exist before process() is called for step 4, or the script would stay blocked and
        // that step would time out too.
        if (step == 4) std::ofstream(go.string()) << "";
        const client::Result<Frame> cleaned = session->process(SILENCE, stepFrame(step));
        if (step == 3) {
            ASSERT_FALSE(cleaned);
            EXPECT_EQ(cleaned.error().kind, Error::Kind::TimedOut) << cleaned.error().message;
            continue;
        }
        ASSERT_TRUE(cleaned) << step << ": " << cleaned.error().message;
        EXPECT_EQ((*cleaned)[0], static_cast<float>(step)) << "step " << step << " got another step's frame";
    }
    EXPECT_EQ(session->lateFramesDropped(), 1u);
    EXPECT_EQ(session->framesInFlight(), 0u);
    ASSERT_TRUE(session->end());
}

TEST(ClientSteps, AHelperThatStopsAnsweringLosesTheStepForGood) {
    FakeHelpers fakes;
    // Descriptor 3 keeps a copy of the standard output open while cat swallows the input. The
    // session therefore sees a live helper that takes each packet, never answers and never closes
    // its output, which leaves the timeout as its only sign of trouble.
    auto session = startFakeFilter(fakes, "deaf-filter", "echo started >&2\nexec 3>&1\nexec cat >/dev/null", std::chrono::milliseconds(20));
    ASSERT_TRUE(session) << session.error().message;
    std::size_t timeouts = 0;
    client::Result<Frame> cleaned = session->process(SILENCE, SILENCE);
    // Each timeout leaves one more reply owed, until the number in flight reaches its limit and
    // the kind changes to LostStep. The cap of 100 only keeps the loop finite should that never
    // happen.
    while (!cleaned && cleaned.error().kind == Error::Kind::TimedOut && timeouts < 100) {
        ++timeouts;
        cleaned = session->process(SILENCE, SILENCE);
    }
    ASSERT_FALSE(cleaned);
    EXPECT_EQ(cleaned.error().kind, Error::Kind::LostStep) << cleaned.error().message;
    // One timeout is allowed for each frame that may be in flight, and the call after the last of
    // them is the one that reports the loss.
    EXPECT_EQ(timeouts, client::MAX_FRAMES_IN_FLIGHT);
    // The loss is permanent: process(), sendFarEnd() and receiveCleaned() all go on reporting it,
    // and only end() still succeeds.
    EXPECT_EQ(session->process(SILENCE, SILENCE).error().kind, Error::Kind::LostStep);
    EXPECT_EQ(session->sendFarEnd(SILENCE).error().kind, Error::Kind::LostStep);
    EXPECT_EQ(session->receiveCleaned().error().kind, Error::Kind::LostStep);
    EXPECT_TRUE(session->end()) << "a lost session still ends";
}

// A stand-in capture that streams silence with clock lines (when asked for them), a drop
// between two blocks, a rebuild, and the backlog it was given.
std::string clockedCapture(const FakeHelpers& fakes) {
    // Each 3200 zero bytes are 800 four-byte samples, or five frames of 10 ms. The second clock
    // line follows from that: 1 s for the first sample, 0.05 s of audio and 3 s dropped give 4.05
    // s at sample 800. Each clock line is written before the audio it dates. The last line reports
    // the backlog setting the script received, and the final sleep keeps the streams open so that
    // the capture does not end by itself.
    return fakes.make("clocked-capture",
                      "echo 'excluding 0 of 1 pids (rest have no audio objects), mute=false' >&2\n"
                      "echo 'tap format: 48000.0 Hz, 2 ch' >&2\n"
                      "echo started >&2\n"
                      "clock() { [ \"$ZENTAVO_CAPTURE_CLOCK\" != 1 ] || echo \"clock: sample $1 at $2 ns\" >&2; }\n"
                      "clock 0 1000000000\n"
                      "head -c 3200 /dev/zero\n"
                      "echo 'dropped: 3.000 s of audio that the reader did not take in time' >&2\n"
                      "clock 800 4050000000\n"
                      "head -c 3200 /dev/zero\n"
                      "echo 'device rebuilt: over Speakers, because the default output changed' >&2\n"
                      "echo \"backlog=${ZENTAVO_CAPTURE_BACKLOG_MS:-none}\" >&2\n"
                      "exec sleep 60");
}

// Waits until `holds` says so, at most 20 s (a loaded machine); whether it did.
bool eventually(const std::function<bool()>& holds) {
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(20);
    // The condition is tried before the clock is looked at, so it runs at least once. It is called
    // on the waiting thread, and a condition that reads shared data has to take its own lock.
    while (!holds()) {
        if (Clock::now() > giveUp) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(ClientCaptureTimes, FramesCarryTheirTimesAndDropsRebuildsAndClockLinesAreTypedEvents) {
    FakeHelpers fakes;
    for (const bool frameTimes : {true, false}) {
        // The mutex and the list are declared before the session, so they outlive it and the
        // callback never writes to a destroyed list.
        std::mutex mutex;
        std::vector<client::CaptureEvent> events;
        client::CaptureOptions options;
        options.helperPath = clockedCapture(fakes);
        options.frameTimes = frameTimes;
        options.backlogMs = 500;
        options.environment = {{"ZENTAVO_CAPTURE_CLOCK", "1"}};  // the option decides, not this
        // The lock lets events arrive on another thread than the one that reads the list below.
        options.onEvent = [&](const client::CaptureEvent& event) {
            std::lock_guard lock(mutex);
            events.push_back(event);
        };
        auto session = client::IncomingCaptureSession::start(options);
        ASSERT_TRUE(session) << session.error().message;
        for (std::uint64_t i = 0; i < 10; ++i) {
            const client::Result<client::CaptureFrame> frame = session->readTimedFrame();
            ASSERT_TRUE(frame) << frame.error().message;
            // Counts the samples delivered, without a gap for the dropped audio: frame 5 starts at
            // sample 800 although 3 s are missing before it.
            EXPECT_EQ(frame->firstSample, i * client::FRAME_SAMPLES);
            if (!frameTimes) {
                EXPECT_FALSE(frame->nanoseconds);
                continue;
            }
            // After the drop the stream goes on where it was, its time 3 s later.
            const std::uint64_t expected = i < 5 ? 1'000'000'000 + i * 10'000'000 : 4'050'000'000 + (i - 5) * 10'000'000;
            EXPECT_EQ(frame->nanoseconds, expected) << "frame " << i;
        }
        // Frames and event lines travel through separate pipes, so having read the tenth frame
        // says nothing about which lines have arrived. Waiting for the script's last line makes
        // sure that stop() does not cut off the events checked below.
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !events.empty() && events.back().line.starts_with("backlog=");
        }));
        ASSERT_TRUE(session->stop());
        const client::CaptureCounts counts = session->counts();
        EXPECT_EQ(counts.framesRead, 10u);
        EXPECT_EQ(counts.drops, 1u);
        EXPECT_DOUBLE_EQ(counts.droppedSeconds, 3.0);
        EXPECT_EQ(counts.rebuilds, 1u);
        // The environment asks for clock lines in both rounds, so a count of 0 in the second shows
        // that the frameTimes option overrides it.
        EXPECT_EQ(counts.clockLines, frameTimes ? 2u : 0u);
        std::lock_guard lock(mutex);
        std::vector<client::CaptureEvent::Kind> kinds;
        for (const client::CaptureEvent& event : events) kinds.push_back(event.kind);
        using Kind = client::CaptureEvent::Kind;
        // Builds the exact order of events from the script's lines: eight with frame times, six
        // without, since the two clock lines are then missing. The backlog line matches no known
        // form and arrives as Other.
        std::vector<Kind> expected = {Kind::Excluding, Kind::TapFormat, Kind::Started};
        if (frameTimes) expected.push_back(Kind::Clock);
        expected.push_back(Kind::Dropped);
        if (frameTimes) expected.push_back(Kind::Clock);
        expected.insert(expected.end(), {Kind::DeviceRebuilt, Kind::Other});
        EXPECT_EQ(kinds, expected);
        // Stops the test on a wrong count, because the indexing below needs at least two events.
        ASSERT_EQ(events.size(), expected.size());
        EXPECT_EQ(events.back().line, "backlog=500");
        const client::CaptureEvent& rebuilt = events[events.size() - 2];
        EXPECT_EQ(rebuilt.outputUID, "Speakers");
        EXPECT_EQ(rebuilt.reason, "the default output changed");
    }
}

TEST(ClientCaptureTimes, ABacklogOutsideItsRangeIsMisuseAndItsEndsAreTaken) {
    FakeHelpers fakes;
    const std::string helper = clockedCapture(fakes);
    // 99 and 10001 are refused here and the two constants below are accepted, so both ends of the
    // range are checked from either side.
    for (const int backlog : {0, 99, 10001, -5}) {
        client::CaptureOptions options;
        options.helperPath = helper;
        options.backlogMs = backlog;
        const auto session = client::IncomingCaptureSession::start(options);
        ASSERT_FALSE(session) << backlog;
        EXPECT_EQ(session.error().kind, Error::Kind::Misuse) << backlog;
    }
    // No frame is read in this loop. The script's 6400 bytes of audio fit in a Linux pipe of the
    // usual size, so it still reaches its backlog line.
    for (const int backlog : {client::MIN_CAPTURE_BACKLOG_MS, client::MAX_CAPTURE_BACKLOG_MS}) {
        std::mutex mutex;
        std::vector<std::string> lines;
        client::CaptureOptions options;
        options.helperPath = helper;
        options.backlogMs = backlog;
        options.onEvent = [&](const client::CaptureEvent& event) {
            std::lock_guard lock(mutex);
            lines.push_back(event.line);
        };
        auto session = client::IncomingCaptureSession::start(options);
        ASSERT_TRUE(session) << session.error().message;
        EXPECT_TRUE(eventually([&] {
            std::lock_guard lock(mutex);
            return !lines.empty() && lines.back().starts_with("backlog=");
        }));
        ASSERT_TRUE(session->stop());
        std::lock_guard lock(mutex);
        // The script prints what it found in ZENTAVO_CAPTURE_BACKLOG_MS, so this checks that the
        // option reached the helper's environment unchanged.
        EXPECT_EQ(lines.back(), "backlog=" + std::to_string(backlog));
    }
}

// Whether process `pid` has ended (a zombie that nobody reaps has ended too).
bool processGone(pid_t pid) {
    // Signal 0 delivers nothing and only tests whether the process exists. It still succeeds for a
    // zombie, hence the look at the process state that follows.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The state letter follows the command name, which stands in parentheses and may itself
    // contain spaces or a `)`, so the search goes from the right. In "123 (sleep) Z 1" the letter
    // sits two places after the last parenthesis. If the file could not be read the line is empty
    // and the answer is false, and a caller that polls asks again.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(ClientProcesses, AHelperKilledAtItsDeadlineTakesTheProcessesItStartedWithIt) {
    FakeHelpers fakes;
    const std::filesystem::path pidFile = fakes.folder / "background";
    // Starts a process of its own, then never answers.
    const std::string hanging = fakes.make("hanging", "sleep 60 &\necho $! > '" + pidFile.string() + "'\nexec sleep 60");
    const std::vector<std::pair<const char*, std::function<Error()>>> deadlines = {
        {"device command", [&] { return client::DeviceHelper(hanging, {}, std::chrono::milliseconds(300)).listDevices().error(); }},
        {"filter start", [&] {
             client::FilterOptions options;
             options.helperPath = hanging;
             options.startTimeout = std::chrono::milliseconds(300);
             return client::EchoFilterSession::start(options).error();
         }},
        {"capture start", [&] {
             client::CaptureOptions options;
             options.helperPath = hanging;
             options.startTimeout = std::chrono::milliseconds(300);
             return client::IncomingCaptureSession::start(options).error();
         }},
    };
    for (const auto& [what, run] : deadlines) {
        // Each round must read the id its own helper wrote, not the one left by the round before.
        std::filesystem::remove(pidFile);
        const Error failed = run();
        EXPECT_TRUE(failed.kind == Error::Kind::TimedOut || failed.kind == Error::Kind::StartFailed) << what << ": " << failed.message;
        // The shell's redirection creates the file before echo writes to it, so a file that merely
        // exists may still be empty.
        ASSERT_TRUE(eventually([&] { return std::filesystem::exists(pidFile) && std::filesystem::file_size(pidFile) > 0; })) << what;
        pid_t background = 0;
        std::ifstream(pidFile) >> background;
        ASSERT_GT(background, 0) << what;
        EXPECT_TRUE(eventually([&] { return processGone(background); })) << what << ": process " << background << " still runs";
    }
    EXPECT_EQ(client::DEVICE_COMMAND_TIME_LIMIT, std::chrono::seconds(5));
}

TEST(ClientReplies, NothingAHelperWritesCrashesTheHostOrTakesItsMemory) {
    FakeHelpers fakes;
    struct Case {
        const char* name;
        std::string body;
        Error::Kind kind;
        // Text that the error message must contain, so that a case cannot pass with the right kind
        // for the wrong reason.
        const char* says;
    };
    // Each script aims at one way of misreading a reply. 200000 open brackets would exhaust the
    // stack of a parser that recurses without a limit. Text after a NUL would go unseen by code
    // that treats the reply as a C string. 18446744073709551615 is 2^64 - 1 and would turn into -1
    // if it were narrowed to a signed 32-bit status. In "broken-system" the reply claims success,
    // yet the simulator's complaint on standard error must win.
    const std::vector<Case> cases = {
        {"deep", "head -c 200000 /dev/zero | tr '\\0' '['; echo", Error::Kind::BrokenReply, "nests deeper"},
        {"huge", "head -c 40000000 /dev/zero | tr '\\0' 'x'", Error::Kind::BrokenReply, "larger than"},
        {"nul", "printf '{\"success\":true}\\000junk\\n'", Error::Kind::BrokenReply, "NUL"},
        {"wide-status", "echo '{\"success\":false,\"error\":18446744073709551615}'", Error::Kind::BrokenReply, "32-bit status"},
        {"not-json", "echo 'not a reply'", Error::Kind::BrokenReply, "not JSON"},
        {"two-lines", "echo '[]'; echo '[]'", Error::Kind::BrokenReply, "not one line"},
        {"loader", "echo 'ZentavoMicHelper: error while loading shared libraries: libfoo.so' >&2; exit 127",
         Error::Kind::StartFailed, "libfoo.so"},
        {"broken-system", "echo 'zentavo audio simulator: /nowhere: cannot be opened' >&2; echo '{\"success\":true}'",
         Error::Kind::PlatformUnavailable, "cannot be opened"},
        {"hanging", "exec sleep 60", Error::Kind::TimedOut, "no reply within"},
    };
    for (const Case& c : cases) {
        // Only the helper that hangs is meant to meet the time limit; the others get one that a
        // loaded machine (a 40 MB reply through a pipe under a sanitizer) cannot reach.
        const auto limit = c.kind == Error::Kind::TimedOut ? std::chrono::seconds(2) : std::chrono::seconds(60);
        const client::DeviceHelper devices(fakes.make(c.name, c.body), {}, limit);
        const client::Result<> result = devices.setDefaultInput("x");
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name << ": " << result.error().message;
        EXPECT_NE(result.error().message.find(c.says), std::string::npos) << c.name << ": " << result.error().message;
        // The bound holds for the 200 kB and the 40 MB replies too, so a message may quote at most
        // a short piece of what the helper wrote.
        EXPECT_LT(result.error().message.size(), 2000u) << c.name << ": a reply is never quoted whole";
    }
    // No script of this name was made, so the failure comes from starting the program and not from
    // a reply.
    const client::DeviceHelper missing((fakes.folder / "no-such-helper").string());
    EXPECT_EQ(missing.listDevices().error().kind, Error::Kind::StartFailed);
}

TEST(ClientReplies, AnErrorCarriesTheHelpersLastLinesNewestLast) {
    FakeHelpers fakes;
    const client::DeviceHelper devices(
        fakes.make("chatty", "for n in 1 2 3 4 5 6 7 8 9 10; do echo \"line $n\" >&2; done; echo '{\"success\":true}'"));
    const client::Result<> result = devices.setDefaultInput("x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, Error::Kind::PlatformUnavailable);
    std::string expected;
    for (int n = 10 - static_cast<int>(client::KEPT_LINES) + 1; n <= 10; ++n) {
        if (!expected.empty()) expected += '\n';
        expected += "line ";
        expected += std::to_string(n);
    }
    EXPECT_EQ(result.error().helperLines, expected);

    // A line longer than any the helpers write is cut as the sessions cut theirs.
    const client::DeviceHelper flooding(fakes.make(
        "flooding", "head -c 1000000 /dev/zero | tr '\\0' 'x' >&2; echo >&2; echo 'last' >&2; echo '{\"success\":true}'"));
    const client::Result<> flooded = flooding.setDefaultInput("x");
    ASSERT_FALSE(flooded);
    // Of the million characters the first MAX_LINE_BYTES stay and the rest of that line is
    // discarded, while the next line is kept as a line of its own.
    EXPECT_EQ(flooded.error().helperLines, std::string(client::MAX_LINE_BYTES, 'x') + "\nlast");
    EXPECT_LT(flooded.error().message.size(), 2 * client::MAX_LINE_BYTES);
}

TEST(ClientReplies, AFloodOnStandardErrorIsReadInLinearTimeAndKeptShort) {
    FakeHelpers fakes;
    // 64 MB without a newline, then the end: a drainer that searched the whole buffer for each
    // new chunk would take minutes; one that kept it all would hold 64 MB.
    client::FilterOptions options;
    options.replyTimeout = std::chrono::seconds(30);
    // The bare echo after the flood ends the long line, so that "error: done" stands on its own
    // line and can be reported as the error line.
    options.helperPath = fakes.make("flood", "echo started >&2\nhead -c 64000000 /dev/zero | tr '\\0' 'x' >&2\necho >&2\necho 'error: done' >&2\nexit 1");
    std::size_t longest = 0;
    // Takes no lock because the test reads `longest` only after end() has returned. That relies on
    // no callback running later than that.
    options.onDiagnostic = [&longest](const std::string& line) { longest = std::max(longest, line.size()); };
    auto session = client::EchoFilterSession::start(options);
    ASSERT_TRUE(session);
    const Clock::time_point start = Clock::now();
    const auto ended = session->end();
    EXPECT_LT(secondsSince(start), 30.0);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->errorLine, "error: done");
    EXPECT_LE(longest, client::MAX_LINE_BYTES);
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))  // closes from 3
TEST(ClientProcesses, AChildGetsItsThreeStreamsAndNothingElse) {
    // Four threads start children that list their open descriptors, while a fifth keeps opening
    // pipes without close-on-exec, as careless code elsewhere in a host (or a sanitizer's memory
    // probe) does, and one such descriptor stays open throughout. A child must see its three
    // streams and the listing's own descriptor (on /proc), never a pipe of another child or of
    // the host.
    int careless[2];
    // Made without close-on-exec and held open until the spawners are done, so each child would
    // inherit both ends if the library did not close them.
    ASSERT_EQ(::pipe(careless), 0);
    std::atomic<bool> spawning{true};
    std::thread opener([&spawning] {
        while (spawning) {
            int ends[2];
            // pipe() can fail while the process is short of descriptors. The thread then simply
            // tries again.
            if (::pipe(ends) != 0) continue;
            ::close(ends[0]);
            ::close(ends[1]);
        }
    });
    std::mutex leakedLock;
    std::vector<std::string> leaked;
    std::vector<std::thread> spawners;
    for (int t = 0; t < 4; ++t) {
        spawners.emplace_back([&leakedLock, &leaked] {
            for (int i = 0; i < 200; ++i) {
                const client::CompletedRun run =
                    client::runToCompletion(client::ChildOptions::command({"/bin/ls", "-l", "/proc/self/fd"}), "");
                std::istringstream listed(run.out);
                for (std::string line; std::getline(listed, line);) {
                    // A listing line ends like "12:00 3 -> pipe:[5]". Lines without an arrow, such
                    // as the total, are skipped, and so is the target under /proc/, which is the
                    // descriptor ls itself opened for the listing.
                    const auto arrow = line.find(" -> ");
                    if (arrow == std::string::npos || line.compare(arrow + 4, 6, "/proc/") == 0) continue;
                    // The descriptor's number is the word just before the arrow. In "12:00 3 ->
                    // pipe:[5]" the search back from the arrow finds the space before 3, and the
                    // text between is "3".
                    const auto nameStart = line.rfind(' ', arrow - 1) + 1;
                    const std::string fd = line.substr(nameStart, arrow - nameStart);
                    if (fd == "0" || fd == "1" || fd == "2") continue;
                    const std::lock_guard<std::mutex> hold(leakedLock);
                    leaked.push_back(line);
                }
            }
        });
    }
    // The spawners are joined before the flag is cleared, so the opener keeps making pipes until
    // the last of the 800 children has finished.
    for (std::thread& spawner : spawners) spawner.join();
    spawning = false;
    opener.join();
    ::close(careless[0]);
    ::close(careless[1]);
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty vector.
    EXPECT_TRUE(leaked.empty()) << leaked.size() << " descriptors leaked, the first: " << leaked.front();
}
#endif

TEST(ClientMisuse, WhatWouldStartAHelperWronglyIsRefusedBeforeItRuns) {
    FakeHelpers fakes;
    const std::filesystem::path ran = fakes.folder / "ran";
    // The script leaves the file "ran" behind whenever it runs, so the absence of that file proves
    // that the refusal came before any start.
    const std::string recorder = fakes.make("recorder", "touch '" + ran.string() + "'\necho '{\"success\":true}'");
    const client::DeviceHelper devices(recorder, {}, std::chrono::seconds(5));

    // A NUL byte would cut the argument short: the helper would set "Good".
    const client::Result<> nul = devices.setDefaultInput(std::string("Good\0Evil", 9));
    ASSERT_FALSE(nul);
    EXPECT_EQ(nul.error().kind, Error::Kind::Misuse);
    EXPECT_NE(nul.error().message.find("NUL byte"), std::string::npos) << nul.error().message;
    // A NUL in a value, an `=` in a name and an empty name. The environment is passed as
    // NAME=value strings, so the name "A=B" with the value "c" would become "A=B=c", which reads
    // as A set to "B=c".
    for (const std::map<std::string, std::string>& environment :
         {std::map<std::string, std::string>{{"ZENTAVO_AUDIO_SIM", std::string("a\0b", 3)}},
          std::map<std::string, std::string>{{"A=B", "c"}}, std::map<std::string, std::string>{{"", "c"}}}) {
        client::FilterOptions filter;
        filter.helperPath = recorder;
        filter.environment = environment;
        EXPECT_EQ(client::EchoFilterSession::start(filter).error().kind, Error::Kind::Misuse) << environment.begin()->first;
        client::CaptureOptions capture;
        capture.helperPath = recorder;
        capture.environment = environment;
        EXPECT_EQ(client::IncomingCaptureSession::start(capture).error().kind, Error::Kind::Misuse) << environment.begin()->first;
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << "a helper ran";

    // A host that ignores SIGCHLD (or asks for no zombies) would lose every helper's exit status.
    struct sigaction original {};
    // With no new action given, this only reads the current disposition, which each round below
    // puts back.
    ASSERT_EQ(::sigaction(SIGCHLD, nullptr, &original), 0);
    struct sigaction ignored {};
    ignored.sa_handler = SIG_IGN;
    struct sigaction noZombies {};
    noZombies.sa_handler = SIG_DFL;
    // The handler stays at its default here, so a check that looked only for SIG_IGN would miss
    // this case. With this flag, too, ended children leave no status to collect.
    noZombies.sa_flags = SA_NOCLDWAIT;
    for (const struct sigaction* disposition : {&ignored, &noZombies}) {
        ASSERT_EQ(::sigaction(SIGCHLD, disposition, nullptr), 0);
        // Both calls are made and their results kept before the original disposition is restored,
        // and only then come the assertions. A failing ASSERT returns at once and would otherwise
        // leave SIGCHLD altered for the tests that follow in this process.
        const client::Result<std::vector<client::Device>> listed = devices.listDevices();
        client::FilterOptions filter;
        filter.helperPath = AEC_HELPER;
        const client::Result<client::EchoFilterSession> session = client::EchoFilterSession::start(filter);
        ::sigaction(SIGCHLD, &original, nullptr);
        ASSERT_FALSE(listed);
        EXPECT_EQ(listed.error().kind, Error::Kind::Misuse);
        EXPECT_NE(listed.error().message.find("ignores SIGCHLD"), std::string::npos) << listed.error().message;
        ASSERT_FALSE(session);
        EXPECT_EQ(session.error().kind, Error::Kind::Misuse);
    }
    EXPECT_FALSE(std::filesystem::exists(ran)) << "a helper ran";
    client::FilterOptions filter;
    filter.helperPath = AEC_HELPER;
    // The same helper was refused in the loop above, so its success here shows that the
    // disposition of SIGCHLD was the reason.
    EXPECT_TRUE(client::EchoFilterSession::start(filter)) << "with SIGCHLD back at its default";
}

// Covers writing through * and ->, the fallback of value_or(), and value() on an error. That one
// throws an exception which carries the original Error and whose text is the kind's name, a colon
// and the message.
TEST(ClientResults, ReadLikeExpected) {
    client::Result<int> good(7);
    *good = 8;
    EXPECT_EQ(good.value(), 8);
    client::Result<std::string> text(std::string("abc"));
    EXPECT_EQ(text->size(), 3u);
    text->push_back('d');
    EXPECT_EQ(*text, "abcd");
    const client::Result<int> bad(Error{Error::Kind::TimedOut, "no frame came in time"});
    EXPECT_EQ(bad.value_or(-1), -1);
    try {
        (void)bad.value();
        ADD_FAILURE() << "value() of an error must throw";
    } catch (const client::BadResultAccess& thrown) {
        EXPECT_NE(std::string(thrown.what()).find("TimedOut: no frame came in time"), std::string::npos) << thrown.what();
        EXPECT_EQ(thrown.error().kind, Error::Kind::TimedOut);
    }
    EXPECT_STREQ(client::kindName(Error::Kind::PlatformUnavailable), "PlatformUnavailable");
}

TEST(ClientHelpers, FoundBesideTheRunningProgram) {
    // The tests are built beside the helpers, as a host's executable sits beside them in a bundle.
    const client::Result<std::string> found = client::findHelper(client::MIC_HELPER_NAME, "");
    ASSERT_TRUE(found) << found.error().message;
    // Both paths are made canonical first, so that symbolic links or `..` parts in one of them do
    // not count as a difference.
    EXPECT_EQ(std::filesystem::canonical(*found), std::filesystem::canonical(MIC_HELPER));
    // A path that is given is returned as it stands. Nothing here creates /given/path, so
    // findHelper() does not check that it exists.
    EXPECT_EQ(client::findHelper(client::MIC_HELPER_NAME, "/given/path").value(), "/given/path");
    const client::Result<std::string> missing = client::findHelper("NoSuchHelper", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, client::Error::Kind::StartFailed);
    // Every folder looked in, in order: the program's own first, the installation's after it.
    const std::vector<std::filesystem::path> folders = client::helperFolders();
    ASSERT_GE(folders.size(), 2u);
    EXPECT_EQ(folders.front(), std::filesystem::path(MIC_HELPER).parent_path().lexically_normal());
    // The `..` is resolved on the text alone, so a program folder /opt/x/bin gives
    // /opt/x/libexec/zentavo, and the folder need not exist.
    EXPECT_EQ(folders[1], (folders.front() / "../libexec/zentavo").lexically_normal()) << "an installed host's layout";
    std::size_t at = 0;
    for (const std::filesystem::path& folder : folders) {
        // Each search starts where the previous folder was found, so a folder named out of order
        // is missed. After a miss `at` stays put, which lets the remaining folders still be
        // checked.
        const std::size_t found = missing.error().message.find(folder.string(), at);
        EXPECT_NE(found, std::string::npos) << folder << " in " << missing.error().message;
        at = found == std::string::npos ? at : found;
    }
}

TEST(ClientCallbacks, ACallbackThatThrowsLosesThatCallOnly) {
    FakeHelpers fakes;
    client::FilterOptions options;
    options.helperPath = fakes.make("chatty", "echo one >&2\necho started >&2\necho two >&2\necho three >&2\nexec cat >/dev/null");
    std::vector<std::string> seen;
    std::mutex mutex;
    options.onDiagnostic = [&](const std::string& line) {
        std::lock_guard lock(mutex);
        seen.push_back(line);
        // Thrown after the line has been recorded, and unwinding releases the lock. If the
        // exception stopped the reading of the helper's lines, "two" and "three" would be missing
        // below.
        throw std::runtime_error("a host's bug");
    };
    auto session = client::EchoFilterSession::start(options);
    ASSERT_TRUE(session);
    const auto ended = session->end();
    ASSERT_TRUE(ended);
    std::lock_guard lock(mutex);
    // The "started" line is absent although the script writes it between "one" and "two": it
    // serves as the sign of readiness and is not passed on as a diagnostic.
    EXPECT_EQ(seen, (std::vector<std::string>{"one", "two", "three"}));
}

}  // namespace
}  // namespace zentavo::testing
