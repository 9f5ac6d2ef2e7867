// What running the echo canceller as a separate process costs: ZentavoAecHelper over minutes of
// generated audio against an in-process loop making the same library calls on the same frames.
// Prints Markdown tables.
//
//   zentavo-bench-filter-overhead [--minutes M] [--repetitions R]

#include <signal.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "DelayOption.h"
#include "EchoCanceller.h"
#include "EchoScene.h"

namespace {

using namespace zentavo;
using Clock = std::chrono::steady_clock;

struct Measurement {
    double wallSeconds = 0.0;
    double cpuSeconds = 0.0;
    std::vector<float> output;
    std::vector<double> latenciesMs;  // helper only: write of a frame pair to read of its output
    double peakResidentMiB = 0.0;     // helper only
    std::string error;
};

double cpuSecondsOf(const timeval& user, const timeval& system) {
    return static_cast<double>(user.tv_sec + system.tv_sec) + static_cast<double>(user.tv_usec + system.tv_usec) / 1e6;
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// VmHWM of a running process, in MiB (0 when it cannot be read).
double peakResidentMiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
    }
    return 0.0;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

aec::Frame frameAt(const std::vector<float>& signal, std::size_t index) {
    aec::Frame frame{};
    std::copy_n(signal.begin() + static_cast<std::ptrdiff_t>(index * aec::FRAME_SAMPLES), aec::FRAME_SAMPLES, frame.begin());
    return frame;
}

Measurement runInProcess(const tools::EchoScene& scene, std::size_t frames) {
    Measurement m;
    m.output.reserve(frames * aec::FRAME_SAMPLES);
    std::FILE* statistics = std::fopen("/dev/null", "w");
    const auto start = Clock::now();
    const double cpuStart = processCpuSeconds();
    {
        std::optional<aec::EchoCanceller> canceller = aec::EchoCanceller::create(aec::DEFAULT_DELAY_MS);
        for (std::size_t i = 0; i < frames; ++i) {
            aec::Frame far = frameAt(scene.farEnd, i), near = frameAt(scene.microphone, i);
            if (canceller->processFarEnd(far) != 0 || canceller->processNearEnd(near, statistics) != 0) m.error = "module error";
            m.output.insert(m.output.end(), near.begin(), near.end());
        }
    }
    m.cpuSeconds = processCpuSeconds() - cpuStart;
    m.wallSeconds = secondsSince(start);
    std::fclose(statistics);
    return m;
}

Measurement runHelper(const std::string& helperPath, const tools::EchoScene& scene, std::size_t frames) {
    Measurement m;
    m.output.reserve(frames * aec::FRAME_SAMPLES);
    m.latenciesMs.reserve(frames);
    const auto start = Clock::now();
    std::optional<tools::ChildProcess> helper = tools::ChildProcess::start(tools::ChildOptions::command({helperPath}), m.error);
    if (!helper) return m;
    if (helper->readErrLine() != "started\n") {
        m.error = "no readiness line";
        return m;
    }
    std::vector<char> packets(2 * (aec::HEADER_BYTES + aec::PAYLOAD_BYTES));
    aec::Frame out{};
    aec::HeaderBytes header{};
    for (std::size_t i = 0; i < frames && m.error.empty(); ++i) {
        char* cursor = packets.data();
        for (const auto& [kind, signal] : {std::pair{aec::PacketKind::FarEnd, &scene.farEnd},
                                           std::pair{aec::PacketKind::NearEnd, &scene.microphone}}) {
            const aec::HeaderBytes packetHeader = aec::makeHeader(kind);
            const aec::Frame frame = frameAt(*signal, i);
            cursor = std::copy(packetHeader.begin(), packetHeader.end(), cursor);
            std::memcpy(cursor, frame.data(), aec::PAYLOAD_BYTES);
            cursor += aec::PAYLOAD_BYTES;
        }
        const auto sent = Clock::now();
        if (!helper->writeAll(packets.data(), packets.size()) ||
            !helper->readExactly(helper->stdoutFd(), header.data(), header.size()) ||
            !helper->readExactly(helper->stdoutFd(), out.data(), aec::PAYLOAD_BYTES)) {
            m.error = "helper stopped";
        }
        m.latenciesMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        m.output.insert(m.output.end(), out.begin(), out.end());
    }
    // The high-water mark of the helper's own memory, read while it still runs: the rusage figure
    // after the end would also count the memory of this process, from which the helper was spawned.
    m.peakResidentMiB = peakResidentMiB(helper->pid());
    const aec::HeaderBytes end = aec::makeHeader(aec::PacketKind::End);
    helper->writeAll(end.data(), end.size());
    helper->closeStdin();
    while (helper->readErrLine()) {
    }
    if (helper->wait() != tools::ExitStatus::withCode(0)) m.error = "helper did not end with status 0";
    m.wallSeconds = secondsSince(start);
    const rusage& usage = helper->resourceUsage();
    m.cpuSeconds = cpuSecondsOf(usage.ru_utime, usage.ru_stime);
    return m;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 3.0;
    int repetitions = 5;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--minutes") minutes = std::max(0.1, std::atof(argv[i + 1]));
        if (option == "--repetitions") repetitions = std::max(1, std::atoi(argv[i + 1]));
    }
    ::signal(SIGPIPE, SIG_IGN);
    const std::string helperPath = (std::filesystem::path(argv[0]).parent_path() / "ZentavoAecHelper").string();

    tools::EchoSceneOptions options;
    options.seconds = minutes * 60.0;
    options.nearTalkStartSeconds = options.seconds * 0.4;
    options.nearTalkEndSeconds = options.seconds * 0.5;
    options.noiseLevelDbfs = -60.0;
    const tools::EchoScene scene = tools::generateEchoScene(options);
    const std::size_t frames = scene.microphone.size() / aec::FRAME_SAMPLES;

    std::printf("%.1f minutes of audio (%zu frame pairs), %d repetitions, helper and in-process loop alternating.\n\n",
                minutes, frames, repetitions);
    std::printf("| Repetition | in-process wall (s) | helper wall (s) | wall ratio | in-process CPU (s) | helper CPU (s) | CPU ratio | helper peak RSS (MiB) | output identical |\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|---:|---|\n");
    std::vector<double> wallRatios, cpuRatios, rss, latencies, inWall, helperWall, inCpu, helperCpu;
    bool allIdentical = true;
    for (int r = 1; r <= repetitions; ++r) {
        const Measurement inProcess = runInProcess(scene, frames);
        const Measurement helper = runHelper(helperPath, scene, frames);
        if (!inProcess.error.empty() || !helper.error.empty()) {
            std::fprintf(stderr, "repetition %d: %s%s\n", r, inProcess.error.c_str(), helper.error.c_str());
            return 1;
        }
        const bool identical = inProcess.output == helper.output;
        allIdentical = allIdentical && identical;
        wallRatios.push_back(helper.wallSeconds / inProcess.wallSeconds);
        cpuRatios.push_back(helper.cpuSeconds / inProcess.cpuSeconds);
        rss.push_back(helper.peakResidentMiB);
        inWall.push_back(inProcess.wallSeconds);
        helperWall.push_back(helper.wallSeconds);
        inCpu.push_back(inProcess.cpuSeconds);
        helperCpu.push_back(helper.cpuSeconds);
        latencies.insert(latencies.end(), helper.latenciesMs.begin(), helper.latenciesMs.end());
        std::printf("| %d | %.2f | %.2f | %.3f | %.2f | %.2f | %.3f | %.1f | %s |\n", r, inProcess.wallSeconds, helper.wallSeconds,
                    wallRatios.back(), inProcess.cpuSeconds, helper.cpuSeconds, cpuRatios.back(), helper.peakResidentMiB,
                    identical ? "yes" : "NO");
        std::fflush(stdout);
    }
    std::printf("| **median** | %.2f | %.2f | **%.3f** | %.2f | %.2f | **%.3f** | %.1f | %s |\n\n", median(inWall), median(helperWall),
                median(wallRatios), median(inCpu), median(helperCpu), median(cpuRatios), median(rss),
                allIdentical ? "all" : "NOT ALL");
    std::printf("Round trip of one frame pair through the pipes (write of the far-end and near-end packets to the read of the "
                "output packet), over all %zu frames of all repetitions: median %.3f ms, p99 %.3f ms, max %.3f ms.\n",
                latencies.size(), median(latencies), percentile(latencies, 0.99), percentile(latencies, 1.0));
    return allIdentical ? 0 : 1;
}
