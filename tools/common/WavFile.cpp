/*
 * Reads and writes mono WAV files through libsndfile and hands errors back as text. The reader
 * checks rate and channel count before it takes any samples, and the writer sets the same two, so
 * what is written here passes that check. Both keep the file in an owning handle, which closes it
 * on every return path.
 */
#include "WavFile.h"

#include <sndfile.h>

#include <memory>

namespace zentavo::tools {

namespace {

struct SndfileCloser {
    void operator()(SNDFILE* file) const { sf_close(file); }
};
using SndfileHandle = std::unique_ptr<SNDFILE, SndfileCloser>;

}  // namespace

WavReadResult readMonoWav(const std::string& path) {
    WavReadResult result;
    SF_INFO info{};
    SndfileHandle file(sf_open(path.c_str(), SFM_READ, &info));
    if (!file) {
        // There is no handle to ask after a failed open, so a null one fetches libsndfile's last
        // open error.
        result.error = path + ": " + sf_strerror(nullptr);
        return result;
    }
    if (info.channels != 1 || info.samplerate != client::SAMPLE_RATE_HZ) {
        result.error = path + ": expected mono 16000 Hz audio, found " + std::to_string(info.channels) +
                       " channel(s) at " + std::to_string(info.samplerate) + " Hz";
        return result;
    }
    result.samples.resize(static_cast<std::size_t>(info.frames));
    const sf_count_t got = sf_readf_float(file.get(), result.samples.data(), info.frames);
    if (got != info.frames) {
        result.error = path + ": could only read " + std::to_string(got) + " of " + std::to_string(info.frames) +
                       " samples";
        // A short read leaves zeros at the tail, so the samples are dropped and the caller gets
        // all of them or none.
        result.samples.clear();
    }
    return result;
}

std::string writeMonoWav(const std::string& path, const std::vector<float>& samples) {
    SF_INFO info{};
    info.samplerate = client::SAMPLE_RATE_HZ;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SndfileHandle file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) return path + ": " + sf_strerror(nullptr);
    const auto count = static_cast<sf_count_t>(samples.size());
    if (sf_writef_float(file.get(), samples.data(), count) != count) return path + ": " + sf_strerror(file.get());
    return {};
}

}  // namespace zentavo::tools
