// What running the echo canceller as a separate process costs: ZentavoAecHelper over minutes of
// generated audio against an in-process loop making the same library calls on the same frames.
// Prints Markdown tables.
//
//   zentavo-bench-filter-overhead [--minutes M] [--repetitions R] [--summary FILE]
// FILE receives the headline figures as NAME=VALUE lines for the report's summary.

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DelayOption.h"
#include "EchoCanceller.h"
#include "zentavo/protocol/Packet.h"
#include "EchoScene.h"
#include "ToolCommandLine.h"

namespace {

using namespace zentavo;
using Clock = std::chrono::steady_clock;

// Times the same audio through an in-process loop and through the helper process driven in two
// ways, and prints the times, their ratios and the medians. main generates one scene, packs it
// into packets once and, in each repetition, collects a Measurement from runInProcess and two from
// runHelper. It then compares the three outputs sample by sample, and a difference makes the exit
// status 1. runHelper has to read the helper's /proc figures before it sends the End packet,
// because they disappear with the process, while the CPU times are taken after the helper has
// ended.
struct Measurement {
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    double systemCpuSeconds = 0.0;  // the part of cpuSeconds spent in the kernel
    std::vector<float> output;
    std::vector<double> latenciesMs;  // helper only: write of a frame pair to read of its output
    double peakResidentMiB = 0.0;     // helper only
    double systemCallsPerPair = 0.0;  // helper only: its read and write calls per frame pair
    std::string error;
};

// The microseconds of both parts may add up to more than a second, which does no harm in floating
// point. An empty `user` leaves the system time alone.
double cpuSecondsOf(const timeval& user, const timeval& system) {
    return static_cast<double>(user.tv_sec + system.tv_sec) + static_cast<double>(user.tv_usec + system.tv_usec) / 1e6;
}

// Counts all threads since the process began, so only the difference between two readings means
// anything.
double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// VmHWM of a running process, in MiB (0 when it cannot be read).
double peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        // The kernel gives the value in kB, so "VmHWM: 5120 kB" becomes 5120 / 1024 = 5.0. atof
        // skips the blanks after the 6 characters of the name and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0.0;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The signal must hold the whole frame, which is not checked here; main counts whole frames only.
protocol::Frame frameAt(const std::vector<float>& signal, std::size_t index) {
    protocol::Frame frame{};
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(index * protocol::FRAME_SAMPLES), protocol::FRAME_SAMPLES, frame.begin());
    return frame;
}

Measurement runInProcess(const tools::EchoScene& scene, std::size_t frames) {
    Measurement m;
    // Done before the clock starts, so that growing the output is not measured.
    m.output.reserve(frames * protocol::FRAME_SAMPLES);
    std::FILE* statistics = std::fopen("/dev/null", "w");
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    {
        // The inner scope puts the canceller's creation and destruction inside the timed span,
        // just as the helper's times include its start and its end.
        std::optional<aec::EchoCanceller> canceller = aec::EchoCanceller::create(aec::DEFAULT_DELAY_MS);
        for (std::size_t i = 0; i < frames; ++i) {
            protocol::Frame far = frameAt(scene.farEnd, i), near = frameAt(scene.microphone, i);
            // The far end goes in first, as in the packets for the helper; another order could
            // change the output and break the comparison. `near` is processed in place and holds
            // the cleaned frame afterwards.
            if (canceller->processFarEnd(far) != 0 || canceller->processNearEnd(near, statistics) != 0) m.error = "module error";
            m.output.insert(m.output.end(), near.begin(), near.end());
        }
    }
    m.cpuSeconds = processCpuSeconds() - cpuStart;
    m.wallSeconds = secondsSince(start);
    std::fclose(statistics);
    return m;
}

// How the host drives the helper: lock-step (write a frame pair, wait for its output packet, as a
// live call does) or streaming (write ahead as fast as the pipe takes it while reading the output,
// as a host cleaning a recording does).
enum class Drive { LockStep, Streaming };

// Read and write system calls the process has made so far (0 when they cannot be read).
std::uint64_t readWriteSystemCalls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::uint64_t total = 0;
    for (std::string line; std::getline(io, line);) {
        // Both names are 6 characters long with the colon, so one offset fits both, and stoull
        // skips the blank before the number.
        if (line.rfind("syscr:", 0) == 0 || line.rfind("syscw:", 0) == 0) total += std::stoull(line.substr(6));
    }
    return total;
}

// Packs all frames ahead of the runs, so that building packets is not part of the helper's times.
std::vector<char> framePairPackets(const tools::EchoScene& scene, std::size_t frames) {
    // Sized exactly for a far-end and a near-end packet per frame; the cursor below relies on that
    // and checks no bounds.
    std::vector<char> packets(frames * 2 * (protocol::HEADER_BYTES + protocol::FRAME_BYTES));
    char* cursor = packets.data();
    for (std::size_t i = 0; i < frames; ++i) {
        for (const auto& [kind, signal] : {std::pair{protocol::PacketKind::FarEnd, &scene.farEnd},
                                           std::pair{protocol::PacketKind::NearEnd, &scene.microphone}}) {
            const protocol::HeaderBytes packetHeader = protocol::makeHeader(kind);
            const protocol::Frame frame = frameAt(*signal, i);
            cursor = std::copy(packetHeader.begin(), packetHeader.end(), cursor);
            std::memcpy(cursor, frame.data(), protocol::FRAME_BYTES);
            cursor += protocol::FRAME_BYTES;
        }
    }
    return packets;
}

Measurement runHelper(const std::string& helperPath, const std::vector<char>& packets, std::size_t frames, Drive drive) {
    Measurement m;
    // Resized, not just reserved, because the pipe's bytes are read straight into the elements.
    m.output.resize(frames * protocol::FRAME_SAMPLES);
    m.latenciesMs.reserve(frames);
    // Has to match the layout of framePairPackets, as the lock-step writes step through the
    // packets by this size.
    const std::size_t pairBytes = 2 * (protocol::HEADER_BYTES + protocol::FRAME_BYTES);
    const auto start = Clock::now();
    std::optional<client::ChildProcess> helper = client::ChildProcess::start(client::ChildOptions::command({helperPath}), m.error);
    if (!helper) return m;
    // Waits until the helper says it is ready, so the first round trip does not include its start.
    // The wall time does, since its clock is already running.
    if (helper->readErrLine() != "started\n") {
        m.error = "no readiness line";
        return m;
    }
    std::thread writer;
    if (drive == Drive::Streaming) {
        // Needs a thread of its own: if one thread wrote everything before reading, the helper
        // would block on its full output pipe, stop reading, and both sides would wait forever.
        writer = std::thread([&helper, &packets] { helper->writeAll(packets.data(), packets.size()); });
    }
    protocol::HeaderBytes header{};
    for (std::size_t i = 0; i < frames && m.error.empty(); ++i) {
        const auto sent = Clock::now();
        // main ignores SIGPIPE, so writing to a helper that has ended fails here instead of
        // killing the benchmark.
        if (drive == Drive::LockStep && !helper->writeAll(packets.data() + i * pairBytes, pairBytes)) m.error = "helper stopped";
        // An output packet is a header followed by one frame, and the samples land at their final
        // place in the output.
        if (!helper->readExactly(helper->stdoutFd(), header.data(), header.size()) ||
            !helper->readExactly(helper->stdoutFd(), m.output.data() + i * protocol::FRAME_SAMPLES, protocol::FRAME_BYTES)) {
            m.error = "helper stopped";
        }
        // Left out when streaming: there the packets are written ahead, so `sent` says nothing
        // about when this pair went out.
        if (drive == Drive::LockStep) m.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    // Has to finish before the End packet is written below, or End could land among the frames. A
    // thread that is still joinable when destroyed would also terminate the program.
    if (writer.joinable()) writer.join();
    // Read while the helper still runs: the rusage figure after the end would also count the
    // memory of this process, from which the helper was spawned.
    m.peakResidentMiB = peakResidentMiB(helper->pid());
    // Counts from the helper's start, so the reads of its startup are spread over the pairs and
    // weigh less the longer the audio is.
    m.systemCallsPerPair = static_cast<double>(readWriteSystemCalls(helper->pid())) / static_cast<double>(frames);
    const protocol::HeaderBytes end = protocol::makeHeader(protocol::PacketKind::End);
    helper->writeAll(end.data(), end.size());
    helper->closeStdin();
    // Reads stderr to its end, so that the helper cannot block on a full pipe while it finishes.
    while (helper->readErrLine()) {
    }
    // The usage read below belongs to a process that has ended, so it covers the helper's whole
    // life.
    if (helper->wait() != client::ExitStatus::withCode(0)) m.error = "helper did not end with status 0";
    m.wallSeconds = secondsSince(start);
    const rusage& usage = helper->resourceUsage();
    m.cpuSeconds = cpuSecondsOf(usage.ru_utime, usage.ru_stime);
    m.systemCpuSeconds = cpuSecondsOf({}, usage.ru_stime);
    return m;
}

// The list must not be empty. main makes at least one repetition, so each of its lists has a
// value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    // Takes the value at position fraction * count, rounded down: for 150 values and 0.99 that is
    // index 148, the 149th smallest. A fraction of 1.0 would point past the end, so the cap turns
    // it into the maximum.
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

constexpr char USAGE[] =
    "usage: zentavo-bench-filter-overhead [--minutes M] [--repetitions R] [--summary FILE]\n"
    "  What running ZentavoAecHelper as a process costs against the same library calls in-process, as\n"
    "  Markdown tables (defaults: 3 minutes of audio, 5 repetitions; at most 600 minutes and 100\n"
    "  repetitions). FILE receives the headline figures as NAME=VALUE lines.\n";

// USAGE states these limits as text and has to be kept in step with them.
constexpr double MAX_MINUTES = 600.0;
constexpr long MAX_REPETITIONS = 100;

// A whole number or decimal within [low, high]; absent for anything else.
std::optional<double> numberIn(const char* text, double low, double high) {
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    // Written as a negated range test so that "nan", which strtod accepts, is refused as well: it
    // fails both comparisons.
    if (end == text || *end != '\0' || !(value >= low && value <= high)) return std::nullopt;
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = tools::answerHelpOrVersion(argc, argv, "zentavo-bench-filter-overhead", USAGE)) return *answered;
    double minutes = 3.0;
    int repetitions = 5;
    std::string summaryPath;
    for (int i = 1; i < argc; i += 2) {
        const std::string option = argv[i];
        // Null when the last option has no value; each branch tests it first, so such a call ends
        // at the usage text.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        std::optional<double> number;
        if (value && option == "--minutes" && (number = numberIn(value, 0.1, MAX_MINUTES))) {
            minutes = *number;
        } else if (value && option == "--repetitions" && (number = numberIn(value, 1, MAX_REPETITIONS)) &&
                   *number == std::floor(*number)) {
            // Known to be whole and at most 100 here, so the cast loses nothing; "2.5" fails the
            // test above and gets the usage text.
            repetitions = static_cast<int>(*number);
        } else if (value && option == "--summary") {
            summaryPath = value;
        } else {
            std::fputs(USAGE, stderr);
            return 2;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string helperPath = tools::helperProgram("ZentavoAecHelper");

    tools::EchoSceneOptions options;
    options.seconds = minutes * 60.0;
    // The near end talks for a tenth of the time: from 72 to 90 s in the default 180 s.
    options.nearTalkStartSeconds = options.seconds * 0.4;
    options.nearTalkEndSeconds = options.seconds * 0.5;
    options.noiseLevelDbfs = -60.0;
    const tools::EchoScene scene = tools::generateEchoScene(options);
    // Rounds down, so samples after the last whole frame are left out of all three runs alike.
    const std::size_t frames = scene.microphone.size() / protocol::FRAME_SAMPLES;

    const std::vector<char> packets = framePairPackets(scene, frames);

    std::printf("%.1f minutes of audio (%zu frame pairs), %d repetitions; the in-process loop and both ways of driving the "
                "helper alternate.\n\n",
                minutes, frames, repetitions);
    std::printf("| Repetition | in-process wall (s) | in-process CPU (s) | lock-step wall (s) | lock-step CPU (s) | lock-step CPU "
                "ratio | streaming wall (s) | streaming wall ratio | read+write calls per pair, lock-step | read+write calls "
                "per pair, streaming | helper peak RSS (MiB) | output identical |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    std::vector<double> inWall, inCpu, stepWall, stepCpu, cpuRatios, streamWall, wallRatios, stepCalls, streamCalls, rss, latencies,
        stepSystemCpu;
    bool allIdentical = true;
    for (int r = 1; r <= repetitions; ++r) {
        // The three run one after another within each repetition, so a slow change in the
        // machine's load or clock speed affects them about equally.
        const Measurement inProcess = runInProcess(scene, frames);
        const Measurement lockStep = runHelper(helperPath, packets, frames, Drive::LockStep);
        const Measurement streaming = runHelper(helperPath, packets, frames, Drive::Streaming);
        // A failed run stops the benchmark before its figures can enter a median.
        for (const Measurement* run : {&inProcess, &lockStep, &streaming}) {
            if (!run->error.empty()) {
                std::fprintf(stderr, "repetition %d: %s\n", r, run->error.c_str());
                return 1;
            }
        }
        // Exact equality of all samples, without a tolerance: the process boundary must not change
        // the result at all.
        const bool identical = inProcess.output == lockStep.output && inProcess.output == streaming.output;
        allIdentical = allIdentical && identical;
        inWall.push_back(inProcess.wallSeconds);
        inCpu.push_back(inProcess.cpuSeconds);
        stepWall.push_back(lockStep.wallSeconds);
        stepCpu.push_back(lockStep.cpuSeconds);
        stepSystemCpu.push_back(lockStep.systemCpuSeconds);
        // A ratio is formed within each repetition and the median taken over the ratios, so each
        // one compares runs made close together in time.
        cpuRatios.push_back(lockStep.cpuSeconds / inProcess.cpuSeconds);
        streamWall.push_back(streaming.wallSeconds);
        wallRatios.push_back(streaming.wallSeconds / inProcess.wallSeconds);
        stepCalls.push_back(lockStep.systemCallsPerPair);
        streamCalls.push_back(streaming.systemCallsPerPair);
        rss.push_back(std::max(lockStep.peakResidentMiB, streaming.peakResidentMiB));
        // Pooled over the repetitions, so the percentiles below describe single frames and not
        // averages of runs.
        latencies.insert(latencies.end(), lockStep.latenciesMs.begin(), lockStep.latenciesMs.end());
        std::printf("| %d | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | %.3f | %.2f | %.2f | %.1f | %s |\n", r, inWall.back(),
                    inCpu.back(), stepWall.back(), stepCpu.back(), cpuRatios.back(), streamWall.back(), wallRatios.back(),
                    stepCalls.back(), streamCalls.back(), rss.back(), identical ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::printf("| **median** | %.2f | %.2f | %.2f | %.2f | **%.3f** | %.2f | **%.3f** | %.2f | %.2f | %.1f | %s |\n\n",
                median(inWall), median(inCpu), median(stepWall), median(stepCpu), median(cpuRatios), median(streamWall),
                median(wallRatios), median(stepCalls), median(streamCalls), median(rss), allIdentical ? "all" : "NOT ALL");
    std::printf("Of the lock-step helper's CPU time, a median of %.2f s is spent in the kernel (the pipe reads and writes, and "
                "going to sleep and waking up once per frame pair, which a host that waits for each output packet causes); the "
                "in-process loop makes no system call per frame.\n\n",
                median(stepSystemCpu));
    std::printf("Round trip of one frame pair through the pipes in lock-step (write of the far-end and near-end packets to the "
                "read of the output packet), over all %zu frames of all repetitions: median %.3f ms, p99 %.3f ms, max %.3f ms.\n",
                latencies.size(), median(latencies), percentile(latencies, 0.99), percentile(latencies, 1.0));
    if (!summaryPath.empty()) {
        // A share is CPU time over the audio's length: 1.8 s for 180 s of audio gives 1 percent of
        // a core.
        std::ofstream summary(summaryPath);
        // One stream's share of one core: the lock-step helper's CPU time over the audio's duration.
        summary << "cpu_share_percent=" << 100.0 * median(stepCpu) / options.seconds << "\n"
                << "in_process_cpu_share_percent=" << 100.0 * median(inCpu) / options.seconds << "\n"
                << "round_trip_median_ms=" << median(latencies) << "\n"
                << "round_trip_p99_ms=" << percentile(latencies, 0.99) << "\n"
                << "peak_rss_mib=" << median(rss) << "\n"
                << "output_identical=" << (allIdentical ? "yes" : "no") << "\n";
    }
    // Differing output fails the run even though the tables and the summary have been written.
    return allIdentical ? 0 : 1;
}
