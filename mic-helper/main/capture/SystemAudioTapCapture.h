#pragma once
// Captures what every other process plays: a mono process tap over all processes but the
// excluded ones, carried by a private aggregate device over the default output device, whose IO
// procedure streams the tapped audio as mono 16 kHz floats on standard output.
//
// Listed processes that have no audio object at the start (they have not played yet) are left out
// as soon as they gain one: the capture listens for changes of the process object list and gives
// the tap its description again with their objects added.
//
// Threads: start() and everything in it run on the main thread, and so does the listener of the
// process object list (from the main run loop). The platform then calls the IO block on ioQueue,
// which it dispatches synchronously from its real-time IO thread: the block only copies the tap's
// buffer into the ring (CaptureRing.h) and returns. The capture's own thread takes the buffers out
// once per device cycle, just after each is due (TakeSchedule.h), and runs them through the
// pipeline, which was made before the IO procedure was registered and is touched by nothing else
// afterwards; a reader that stalls holds up that thread alone, and the audio that has grown older
// than the host's bound meanwhile (or that the ring could not hold) is dropped, oldest first, and
// reported in one line when it takes audio again.
// Where the platform lets its IO block write (hw::ioBlockMayWrite: PipeWire's data thread) and the
// output is a pipe, the IO thread itself runs the pipeline after each push while the reader keeps
// up, writing only what the pipe takes at once (WriterHandover.h), and the capture's thread sleeps:
// one thread woken a cycle. When the pipe is full or a line waits, the IO thread hands the writing
// to the capture's thread, which writes what was kept, takes the ring on its schedule as above,
// and hands the writing back once all is written.
// The output (standard output and standard error for the command) is shared by the threads:
// the main thread writes start-up lines to it, the writing thread samples and the lines of rate
// changes and drops.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "AudioHardware.h"
#include "CaptureOutput.h"
#include "CapturePipeline.h"
#include "CaptureRing.h"
#include "TakeSchedule.h"
#include "WriterHandover.h"
#include "zentavo/protocol/Environment.h"

namespace zentavo::mic {

inline constexpr char TAP_NAME[] = "Zentavo Incoming Tap";
inline constexpr char TAP_AGGREGATE_NAME[] = "Zentavo Tap";
// The start of each aggregate's UID; the process ID and a count follow (tapAggregateUID).
inline constexpr char TAP_AGGREGATE_UID[] = "com.zentavo.tap";
// How long a new aggregate may take to list the tap's stream after its device's own inputs.
inline constexpr std::chrono::milliseconds TAP_STREAM_WAIT{1000};
inline constexpr std::chrono::milliseconds TAP_STREAM_LOOK{10};
// A running capture whose tap has brought nothing for this long (or for two of its buffers, when
// they are longer) makes its device again; after MAX_SILENT_REBUILDS such makes in a row with
// nothing between them, it gives up. Before the first buffer of the capture, whose length is not
// known yet, it waits FIRST_BUFFER_NANOSECONDS.
inline constexpr std::uint64_t STALL_NANOSECONDS = 1000000000;
inline constexpr std::uint64_t FIRST_BUFFER_NANOSECONDS = 10000000000;
inline constexpr int MAX_SILENT_REBUILDS = 3;
// The longest stretch without buffers that is given as silence when the device is made again;
// a longer one is reported as dropped.
inline constexpr double MAX_SILENCE_FILL_SECONDS = 5.0;
inline constexpr char TAP_QUEUE_LABEL[] = "com.zentavo.tap.io";
// How much the ring holds before the oldest audio is written over: two seconds at the tap's rate
// (48 kHz if lower), or the host's bound and half a second more when that is longer, never less
// than two of the longest buffers a device delivers, never more than 64 MiB of samples; and
// buffers of four samples or more for all of it, in at most 64 MiB of records. The bound itself
// is kept by dropping what is too old as it is taken out (CaptureBacklog.h), not by the ring.
inline constexpr double RING_SECONDS = 2.0;
inline constexpr double RING_BEYOND_BOUND_SECONDS = 0.5;
inline constexpr double RING_MIN_RATE = 48000.0;
inline constexpr std::size_t RING_MIN_FRAMES = 2 * 65536;
inline constexpr std::size_t RING_MAX_BYTES = 64 * 1024 * 1024;
inline constexpr std::size_t RING_SAMPLES_PER_BUFFER = 4;

// The one error of the capture's start-up: which step failed and the status it gave.
class CaptureError : public std::runtime_error {
public:
    CaptureError(const std::string& step, std::int64_t code)
        : std::runtime_error(step + " failed: " + std::to_string(code)) {}
    std::string description() const { return what(); }
};

// The platform's process object for a process ID; absent when it has none or is not running.
std::optional<hw::AudioObjectID> translatePIDToProcessObject(std::int32_t pid);

// The current default output device, if there is one.
std::optional<hw::AudioObjectID> defaultOutputDevice();

// Which of the aggregate's input streams is the tap's. The aggregate lists the inputs of the
// device it carries (`deviceInputStreams` of them) first and the tap's stream after them: of the
// streams past the device's own, the last whose channel count is the tap's (or is not reported),
// else the last stream of all. 0 for an empty list.
std::uint32_t chooseTapStream(const std::vector<std::uint32_t>& streamChannels, std::uint32_t deviceInputStreams,
                              std::uint32_t tapChannels);

// The tap's buffer in `list`: the one at `tapStream`, when the list has it and it holds data;
// null otherwise (or with no list).
const hw::AudioBuffer* tapStreamBuffer(const hw::AudioBufferList* list, std::uint32_t tapStream);

// When a buffer was captured, in nanoseconds of the uptime clock: its input time stamp when the
// platform gives a valid host time, else `handledAt` (when the IO block handles it).
std::uint64_t captureTime(const hw::AudioTimeStamp* inputTime, std::uint64_t handledAt);

// The UID of this process's `made`-th aggregate: private to the process and never one that
// another capture, or an earlier device of this one, has ("com.zentavo.tap.4242.1").
std::string tapAggregateUID(std::int64_t pid, std::uint32_t made);

// Whether a new aggregate's stream layout lists the tap's stream yet: a stream after the
// `deviceInputStreams` inputs of the device it carries (`streamCount` streams in all).
bool tapStreamListed(std::uint32_t streamCount, std::uint32_t deviceInputStreams);

// The ring for a tap of `rate` Hz and `channels` channels, sized as above for a bound of
// `boundSeconds`.
std::unique_ptr<CaptureRing> ringForTap(double rate, std::uint32_t channels, double boundSeconds = 0.0);

// What the host chose for the capture (protocol/Environment.h), with what the pipe to it holds.
struct CaptureOptions {
    bool clockLines = false;
    int backlogMilliseconds = protocol::CAPTURE_BACKLOG_DEFAULT_MS;
    double pipeSeconds = 0.0;  // what the output's pipe may hold (sizeOutputPipe)
};

class SystemAudioTapCapture : public std::enable_shared_from_this<SystemAudioTapCapture> {
public:
    // Samples and messages go to `output`. Must be owned by a std::shared_ptr before start():
    // the IO block holds the capture only weakly.
    explicit SystemAudioTapCapture(std::shared_ptr<CaptureOutput> output, CaptureOptions options = {});
    ~SystemAudioTapCapture();  // stops the capture's thread
    SystemAudioTapCapture(const SystemAudioTapCapture&) = delete;
    SystemAudioTapCapture& operator=(const SystemAudioTapCapture&) = delete;

    // Builds the tap, the aggregate device and the IO procedure, and starts the device. Throws
    // CaptureError at the first step that fails; nothing created before is undone.
    void start(const std::vector<std::int32_t>& excludingPIDs, bool muteOriginal);
    // Ends the tap, if there is one, so that what it muted is heard again where it was heard
    // before; the process ends right after. On the main thread.
    void end();
    // On the main thread, from the main loop, several times a second once started: when the
    // default output changed, the device the aggregate carries went away, or no buffer came for
    // STALL_NANOSECONDS, makes the aggregate and its IO procedure again over the default output,
    // with the same tap (its exclusions and mute kept), and says so in one line; the time that
    // took is given as silence. The error that ends the capture when that cannot be done.
    std::optional<CaptureError> check();

private:
    hw::CATapDescription createTapDescription(const std::vector<hw::AudioObjectID>& processes, bool muteOriginal) const;
    void createTap(const hw::CATapDescription& description);
    hw::AudioStreamBasicDescription readTapFormat();
    void configureAudioProcessing(const hw::AudioStreamBasicDescription& format);
    void createAggregate(const hw::CATapDescription& description);
    void findTapStream(hw::AudioObjectID outputDevice);
    nlohmann::json buildAggregateDescription(const std::string& outputUID, const std::string& tapUID) const;
    void startDevice();
    // Stops and removes the IO procedure and the aggregate; what fails is gone already.
    void stopDevice();
    std::optional<CaptureError> rebuild(const std::string& reason);
    // Listens for changes of the default output and of the device list.
    void followOutput();
    // Why the aggregate must be made again, when the outputs changed.
    std::optional<std::string> outputChangeReason() const;
    // Listens for processes that gain audio objects, then looks once at once (a process may have
    // gained its object since the start).
    void followLateProcesses();
    // On the main thread: the waiting PIDs that have an audio object now join the tap's
    // excluded processes.
    void excludeLateProcesses();
    static CaptureError tapError(const std::string& step, hw::OSStatus status);

    // The IO block's work, on ioQueue only: the tap's buffer (at `stream` of the list) into the
    // ring, with its time stamps and which device delivered it.
    void handleInput(const hw::AudioBufferList* inputData, const hw::AudioTimeStamp* inputTime, std::uint32_t device,
                     std::uint32_t stream);
    // The capture's thread: the ring's buffers through the pipeline until the capture ends, while
    // it is the one that writes.
    void takeBuffers();
    // On the IO thread, where it writes: what the ring holds through the pipeline, without
    // waiting for the reader; the writing goes to the capture's thread when the reader is behind.
    void writeOnIoThread();
    // The ring's buffers through the pipeline, by the thread that writes at the time.
    void takeAvailable();

    hw::AudioObjectID tapID = hw::kAudioObjectUnknown;
    std::optional<hw::CATapDescription> tapDescription;
    std::vector<hw::AudioObjectID> excludedObjects;
    std::vector<std::int32_t> waitingPIDs;  // listed, without an audio object so far
    hw::AudioStreamBasicDescription tapFormat{};
    hw::AudioObjectID aggregateID = hw::kAudioObjectUnknown;
    hw::AudioObjectID outputDevice = hw::kAudioObjectUnknown;  // the one the aggregate carries
    std::string outputUID;
    std::uint32_t devicesMade = 0;
    // Main thread: when the latest device started, when check() last ran, whether the outputs
    // may have changed since, and the makes in a row that brought nothing.
    std::uint64_t deviceStartedAt = 0;
    std::uint64_t lastCheck = 0;
    bool outputsChanged = false;
    int silentRebuilds = 0;
    std::atomic<std::uint64_t> lastArrival{0};  // of any buffer, on the uptime clock
    std::atomic<std::uint64_t> lastBufferNanoseconds{0};  // how long the latest buffer lasts
    // Which of the aggregate's input streams is the tap's: one after the inputs of the device it
    // carries (a headset's microphone, say), which the capture never reads.
    std::uint32_t tapStream = 0;
    std::uint32_t inputStreams = 0;
    std::optional<hw::AudioDeviceIOProcID> ioProcID;
    std::optional<CapturePipeline> pipeline;
    std::unique_ptr<CaptureRing> ring;
    std::atomic<bool> taking{false};
    std::thread taker;
    // Whether the IO thread writes while the reader keeps up (set at the start), and whether the
    // capture's thread writes now. The flag hands the pipeline, the output's samples and `took`
    // from one thread to the other: only the IO thread sets it, and only the capture's thread
    // clears it, each after its last touch of them.
    bool ioWrites = false;
    std::atomic<int> takerWrites{1};  // an int: waited on by the futex itself, never through a lock
    // What taking knows of the buffers taken before: when the next is due, the latest one's
    // device, time and length, whether what is too old for the bound is being dropped, and the
    // bound's ages (CaptureBacklog.h).
    struct Took {
        TakeSchedule schedule;
        std::optional<std::uint32_t> lastDevice;
        std::uint64_t lastAt = 0;
        double lastSeconds = 0.0;
        bool dropping = false;
        std::uint64_t keep = 0, resume = 0;
    } took;
    hw::DispatchQueue ioQueue;
    std::shared_ptr<CaptureOutput> output;
    WriterHandover handover;  // the pipeline's output, over `output`
    CaptureOptions options;
};

}  // namespace zentavo::mic
