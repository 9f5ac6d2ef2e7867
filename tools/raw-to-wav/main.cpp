// zentavo-raw-to-wav: turns a raw stream of mono 16 kHz little-endian floats, as capture-incoming
// writes it, into a WAV file that any player opens.

#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "ToolCommandLine.h"
#include "WavFile.h"

namespace {

constexpr char USAGE[] =
    "usage: zentavo-raw-to-wav IN.raw OUT.wav\n"
    "  IN.raw: mono 16000 Hz 32-bit little-endian floats, as capture-incoming writes them.\n";

}  // namespace

int main(int argc, char** argv) {
    if (const auto answered = zentavo::tools::answerHelpOrVersion(argc, argv, "zentavo-raw-to-wav", USAGE)) return *answered;
    if (argc != 3) {
        std::cerr << USAGE;
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::cerr << "zentavo-raw-to-wav: cannot read " << argv[1] << "\n";
        return 1;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    const std::string problem = zentavo::tools::writeMonoWav(argv[2], samples);
    if (!problem.empty()) {
        std::cerr << "zentavo-raw-to-wav: " << problem << "\n";
        return 1;
    }
    std::cout << samples.size() / static_cast<double>(zentavo::client::SAMPLE_RATE_HZ) << " s of audio: " << argv[2] << "\n";
    return 0;
}
