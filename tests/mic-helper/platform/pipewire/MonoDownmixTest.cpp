#include "pipewire/MonoDownmix.h"

#include <gtest/gtest.h>

#include <vector>

namespace zentavo::pipewire {
namespace {

// Each case as PipeWire's channel mixer of that release builds its stereo-to-one-channel matrix.
TEST(MonoDownmix, ATapTakesTheMeanWhereThePlayersConverterGaveIt) {
    struct Case {
        const char* channel;
        const char* version;
        bool normalized;
        bool mean;
    };
    const std::vector<Case> cases = {
        {"MONO", "0.3.65", false, false},  // MONO taken for FC: each side at -3 dB, summed
        {"MONO", "0.3.66", false, true},   // averaged from this release on
        {"MONO", "0.3.79", false, true},
        {"MONO", "1.0.0", false, true},
        {"MONO", "1.4.2", false, true},
        {"MONO", "0.3.48", false, false},
        {"MONO", "0.3.65", true, true},  // normalised down to unity
        {"FC", "0.3.65", false, false},  // a centre channel: 3 dB above the mean in every release
        {"FC", "1.4.2", false, false},
        {"FC", "1.4.2", true, true},
        {"FC", "", false, false},
        {"UNK", "0.3.65", false, true},  // an unknown position: averaged in every release
        {"AUX0", "1.4.2", false, true},
        // What does not read as a release is taken as a current one.
        {"MONO", "", false, true},
        {"MONO", "1.2", false, true},
        {"MONO", "x.3.65", false, true},
        {"MONO", "0.3.65-rc1", false, false},
        {"MONO", "1.10.0", false, true},
        {"MONO", "0.3.100", false, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downmixesToTheMean(c.channel, c.version, c.normalized), c.mean)
            << c.channel << " from " << c.version << (c.normalized ? ", normalised" : "");
    }
}

}  // namespace
}  // namespace zentavo::pipewire
