#pragma once
// The names of a running process's threads as Linux tools show them (/proc/PID/task/*/comm), and
// the check that each thread but the main one carries a name of its own.

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace zentavo::testing {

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

// Every thread other than the main one is named, each for another job: none keeps the program's
// name (which a thread started without one inherits), and no two share one. `threads` more
// threads than the main one must be there.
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
    for (const auto& [thread, name] : names) {
        if (thread == pid) continue;
        if (name == program) return ::testing::AssertionFailure() << "thread " << thread << " has no name of its own:" << listed;
        if (!seen.insert(name).second) return ::testing::AssertionFailure() << "two threads are named " << name << ":" << listed;
    }
    if (names.size() != threads + 1) {
        return ::testing::AssertionFailure() << names.size() - 1 << " threads beside the main one, not " << threads << ":" << listed;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace zentavo::testing
