// The simulated system's store of the machine file: how often it reads a file that cannot be
// used, counted through its reader, on a clock of the test's own.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "simulated/MachineStore.h"

namespace zentavo::sim {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A file of the test's own that no reader ever accepts.
class UnusableMachine : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-store-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        rewrite("not a machine");
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    void rewrite(const std::string& content) const { std::ofstream(path()) << content; }
    std::filesystem::path path() const { return folder / "machine.json"; }

    MachineStore store() {
        MachineReading reading;
        reading.load = [this](const MachinePath&, std::chrono::milliseconds) -> platform::Outcome<MachineDocument> {
            ++reads;
            return platform::Problem{"is not valid JSON"};
        };
        reading.clock = [this] { return now; };
        return MachineStore({path().string(), false}, reading);
    }

    std::filesystem::path folder;
    int reads = 0;
    Clock::time_point now = Clock::time_point(1h);
};

TEST_F(UnusableMachine, IsReadAgainOnlyOnceItChangesOrASecondHasPassed) {
    MachineStore machine = store();
    // A capture looks without waiting many times a second.
    for (int look = 0; look < 100; ++look) EXPECT_EQ(machine.nowWithoutWaiting(), nullptr);
    EXPECT_EQ(reads, 1);
    now += 999ms;
    EXPECT_EQ(machine.nowWithoutWaiting(), nullptr);
    EXPECT_EQ(reads, 1);
    now += 1ms;
    EXPECT_EQ(machine.nowWithoutWaiting(), nullptr);
    EXPECT_EQ(reads, 2);
    rewrite("still not a machine");
    EXPECT_EQ(machine.nowWithoutWaiting(), nullptr);
    EXPECT_EQ(reads, 3) << "a changed file is read at once";
}

TEST_F(UnusableMachine, CallsThatWaitForTheLockReadItAgainOnceASecondHasPassed) {
    // A file once busy or broken is read again without a change too: the lock's holder may have
    // only read it.
    MachineStore machine = store();
    for (int call = 0; call < 100; ++call) EXPECT_EQ(machine.now(), nullptr);
    EXPECT_EQ(reads, 1);
    now += 1s;
    EXPECT_EQ(machine.now(), nullptr);
    EXPECT_EQ(reads, 2);
}

}  // namespace
}  // namespace zentavo::sim
