// The machine file's lock while a change is worked out: free for other processes, and a machine
// that another writer put in place meanwhile is never lost.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "simulated/MachineFile.h"

namespace zentavo::sim {
namespace {

using nlohmann::json;

// Gives each test a machine file in a folder of its own, and a second writer that the test can let
// in at a chosen moment, from inside the change being worked out.
class MachineFileChange : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so the pattern has to be a writable string, and it
        // holds the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "zentavo-machine-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        folder = pattern;
        // Each inner pair starts with a string, so the braces make an object with two empty
        // arrays. The temporary stream closes at the end of the statement, so the file is complete
        // before the test body opens it.
        std::ofstream(path()) << json({{"devices", json::array()}, {"notes", json::array()}}).dump();
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::filesystem::path path() const { return folder / "machine.json"; }
    MachinePath where() const { return {path().string(), false}; }

    // What another process does to add `note`: the lock without waiting (false if it is held),
    // then the machine with the note renamed over the path.
    bool addNoteAsAnotherWriter(const std::string& note) const {
        // flock belongs to the open file description, not to the process. Opening the path anew
        // therefore conflicts with a lock that changeMachine holds, just as another process would.
        const int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (locked) {
            std::ifstream file(path());
            json machine = json::parse(file);
            machine["notes"].push_back(note);
            // The new content is written and closed under another name first, so a reader of the
            // path finds either the whole old machine or the whole new one. The rename also puts a
            // different file at the path: a lock on the old one no longer guards it.
            std::ofstream(folder / "next") << machine.dump();
            std::filesystem::rename(folder / "next", path());
        }
        ::close(fd);
        return locked;
    }

    json state() const {
        std::ifstream file(path());
        return json::parse(file);
    }

    std::filesystem::path folder;
};

// The first call starts from empty notes, and the other writer puts "theirs" in place during it.
// That result is dropped, and the second call starts from "theirs" and adds "ours". Writing the
// first result would have lost the other note.
TEST_F(MachineFileChange, AnotherWriterGetsTheLockMeanwhileAndItsMachineIsKept) {
    int calls = 0;
    bool otherGotTheLock = false;
    const platform::Outcome<MachineChange> made = changeMachine(where(), [&](MachineDocument& document) {
        if (++calls == 1) otherGotTheLock = addNoteAsAnotherWriter("theirs");
        document.json["notes"].push_back("ours");
        return true;
    });
    ASSERT_TRUE(made) << made.problem();
    EXPECT_TRUE(otherGotTheLock);
    EXPECT_EQ(calls, 2) << "worked out again on the machine the other writer left";
    EXPECT_EQ(state()["notes"], json({"theirs", "ours"}));
    EXPECT_EQ(made->document.json["notes"], json({"theirs", "ours"}));
    // The returned version must be that of the file now at the path, so a caller can compare it
    // later to see whether the machine has changed.
    EXPECT_EQ(versionAt(path().string()), made->document.version);
}

TEST_F(MachineFileChange, AFileThatKeepsChangingIsChangedAtLastUnderTheLock) {
    int calls = 0, othersWrote = 0;
    const platform::Outcome<MachineChange> made = changeMachine(where(), [&](MachineDocument& document) {
        ++calls;
        // The bool adds 1 for each time the other writer got the lock. The number of tries is left
        // open: with three calls, two notes of theirs stand before "ours".
        othersWrote += addNoteAsAnotherWriter("theirs " + std::to_string(calls));
        document.json["notes"].push_back("ours");
        return true;
    });
    ASSERT_TRUE(made) << made.problem();
    EXPECT_EQ(calls, othersWrote + 1) << "the last try held the lock, and the other writer waited";
    EXPECT_GE(calls, 2);
    json expected = json::array();
    for (int i = 1; i <= othersWrote; ++i) expected.push_back("theirs " + std::to_string(i));
    expected.push_back("ours");
    EXPECT_EQ(state()["notes"], expected);
}

}  // namespace
}  // namespace zentavo::sim
