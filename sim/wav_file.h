// WAV files for the simulated instrument: captures of timeslots and codec outputs, and sample data to
// play into input routes. Written with libsndfile as mono 32-bit PCM at 48 kHz.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replacing_file.h"

struct sf_private_tag;

class WavWriter {
public:
    static constexpr int kSampleRateHz = 48000;

    WavWriter() = default;
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    // Creates `path` as an empty mono 32-bit PCM WAV file, readable while it grows. A file already
    // there is replaced only by close(), once the new one is whole; until then, and if anything fails,
    // it stays as it was. With ReplacingFile::Kind::RegularOnly a FIFO or device at `path` is refused
    // instead of written (and nothing is opened that could block). False with error() set when the
    // file cannot be created.
    bool open(const std::string& path, int sampleRateHz = kSampleRateHz,
              ReplacingFile::Kind kind = ReplacingFile::Kind::Any);
    // Appends samples as they are (full-scale 32-bit). The header is brought up to date about once a
    // second of audio, so that a file whose writer never closes it still reads up to that point.
    bool write(const int32_t* samples, size_t n);
    // Completes the header and closes the file; true when everything written is in it. A file that
    // replaces another takes its place only then, and only when everything went well.
    bool close();
    // Closes without keeping anything: a file being replaced stays as it was, a new one is removed.
    void abandon();

    bool isOpen() const { return file_ != nullptr; }
    uint64_t written() const { return written_; }
    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    sf_private_tag* file_ = nullptr;
    ReplacingFile out_;
    std::string path_;
    std::string error_;
    uint64_t written_ = 0;
    uint64_t sinceHeader_ = 0;
    int rate_ = kSampleRateHz;
};

// Reads the samples of a sound file libsndfile knows (WAV of any sample format among them) as 32-bit
// full scale: 8-, 16- and 24-bit samples come left-justified, float samples times 2^31, rounded and
// saturated (1.0 is full scale). Of a file with several channels, the first channel is read.
class WavReader {
public:
    WavReader() = default;
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;

    bool open(const std::string& path);
    // Up to n samples of the first channel; 0 at the end of the file or on an error.
    size_t read(int32_t* out, size_t n);
    void close();

    bool isOpen() const { return file_ != nullptr; }
    int sampleRate() const { return rate_; }
    int channels() const { return channels_; }
    // Samples per channel in the file.
    uint64_t frames() const { return frames_; }
    const std::string& error() const { return error_; }

private:
    size_t readFloating(int32_t* out, size_t n);

    sf_private_tag* file_ = nullptr;
    std::string error_;
    std::vector<int32_t> interleaved_;
    std::vector<double> floats_;
    bool floating_ = false;
    int rate_ = 0;
    int channels_ = 0;
    uint64_t frames_ = 0;
};

// Whole files at once.
bool write_wav_file(const std::string& path, const int32_t* samples, size_t n, std::string* error = nullptr,
                    int sampleRateHz = WavWriter::kSampleRateHz);
bool read_wav_file(const std::string& path, std::vector<int32_t>* samples, int* sampleRateHz = nullptr,
                   std::string* error = nullptr);
