#pragma once
// The names of a running process's threads as Linux tools show them (/proc/PID/task/*/comm), and
// the check that each thread but the main one carries a name of its own.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

// ThreadSanitizer's runtime starts a background thread of its own in every process built with it
// (the helpers are built as the tests are); that thread keeps the program's name.
#if defined(__SANITIZE_THREAD__)
#define ZENTAVO_TSAN_RUNTIME_THREADS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZENTAVO_TSAN_RUNTIME_THREADS 1
#endif
#endif
#if !defined(ZENTAVO_TSAN_RUNTIME_THREADS)
#define ZENTAVO_TSAN_RUNTIME_THREADS 0
#endif

namespace zentavo::testing {

inline constexpr std::size_t RUNTIME_THREADS = ZENTAVO_TSAN_RUNTIME_THREADS;

// Thread id to name, for every thread of `pid` (empty when the process is gone).
inline std::map<pid_t, std::string> threadNames(pid_t pid) {
    std::map<pid_t, std::string> names;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        names[static_cast<pid_t>(std::stoi(task.path().filename().string()))] = name;
    }
    return names;
}

// How often the thread of `pid` named `name` has gone to sleep so far (its voluntary context
// switches); absent when no thread has that name.
inline std::optional<long> sleepsOfThread(pid_t pid, const std::string& name) {
    for (const auto& [thread, threadName] : threadNames(pid)) {
        if (threadName != name) continue;
        std::ifstream status("/proc/" + std::to_string(pid) + "/task/" + std::to_string(thread) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return std::nullopt;
}

// Every thread other than the main one is named, each for another job: none keeps the program's
// name (which a thread started without one inherits), and no two share one. `threads` more
// threads than the main one must be there (and the sanitizer runtime's, which keep the name).
inline ::testing::AssertionResult threadsNamedForTheirJobs(pid_t pid, std::size_t threads) {
    const std::map<pid_t, std::string> names = threadNames(pid);
    if (!names.contains(pid)) return ::testing::AssertionFailure() << "process " << pid << " is gone";
    const std::string program = names.at(pid);
    std::set<std::string> seen;
    std::string listed;
    for (const auto& [thread, name] : names) {
        listed += ' ';
        listed += std::to_string(thread);
        listed += ':';
        listed += name;
    }
    std::size_t unnamed = 0;
    for (const auto& [thread, name] : names) {
        if (thread == pid) continue;
        if (name == program && ++unnamed > RUNTIME_THREADS) {
            return ::testing::AssertionFailure() << "thread " << thread << " has no name of its own:" << listed;
        }
        if (name != program && !seen.insert(name).second) {
            return ::testing::AssertionFailure() << "two threads are named " << name << ":" << listed;
        }
    }
    if (names.size() != threads + 1 + unnamed) {
        return ::testing::AssertionFailure() << names.size() - 1 - unnamed << " named threads beside the main one, not "
                                             << threads << ":" << listed;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zentavo::testing
