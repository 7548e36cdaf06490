/*
 * Moves mono 32-bit samples between memory and sound files through libsndfile. WavWriter lets a
 * ReplacingFile own the descriptor and libsndfile only write to it, so closing takes two steps:
 * sf_close() finishes the header, then the ReplacingFile is committed or abandoned. The first
 * failure stays in error_ until the next open() and decides which of the two happens. WavReader
 * picks the first channel out of each frame and sends floating-point formats through its own
 * scaling. The two functions at the end handle whole files in one call.
 */
#include "wav_file.h"
#include "cancel_scope.h"

#include <pthread.h>
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

std::string sndfile_error(SNDFILE* f) { return sf_strerror(f); }

} // namespace

// ---------------------------------------------------------------------------------------------------

WavWriter::~WavWriter()
{
    // Declared before the call, so the guard lasts until close() has returned.
    NoCancel guard;
    close();
}

bool WavWriter::open(const std::string& path, int sampleRateHz, ReplacingFile::Kind kind)
{
    // A file still open is completed and put in place first; its error, if it has one, is cleared
    // by the next line.
    close();
    error_.clear();
    written_ = 0;
    sinceHeader_ = 0;
    path_ = path;
    rate_ = sampleRateHz > 0 ? sampleRateHz : kSampleRateHz;
    if (!out_.open(path, ReplacingFile::NewName::Growing, kind, &error_))
        return false;
    SF_INFO info{};
    info.samplerate = rate_;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_32;
    // The descriptor stays ours: close() decides what becomes of the file.
    file_ = sf_open_fd(out_.fd(), SFM_WRITE, &info, SF_FALSE);
    if (!file_) {
        // Without a handle, libsndfile reports the error of the last failed open.
        error_ = path + ": " + sndfile_error(nullptr);
        out_.abandon();
        return false;
    }
    return true;
}

bool WavWriter::write(const int32_t* samples, size_t n)
{
    if (!file_) {
        if (error_.empty())
            error_ = "no file open";
        return false;
    }
    sf_count_t done = sf_write_int(file_, samples, sf_count_t(n));
    if (done > 0)
        written_ += uint64_t(done);
    // A short write leaves error_ set, and close() will then not let this file replace an older
    // one.
    if (done != sf_count_t(n)) {
        error_ = path_ + ": " + sndfile_error(file_);
        return false;
    }
    sinceHeader_ += n;
    // The count is in samples, so at 48000 Hz the header is rewritten once 48000 or more have come
    // in since the last time.
    if (sinceHeader_ >= uint64_t(rate_)) {
        sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
        sinceHeader_ = 0;
    }
    return true;
}

bool WavWriter::close()
{
    // Closing again repeats the outcome of the earlier calls instead of committing twice.
    if (!file_)
        return error_.empty();
    // sf_close() still writes the final header through the descriptor, so it has to come before
    // commit() closes that.
    int rc = sf_close(file_);
    file_ = nullptr;
    if (rc != 0 && error_.empty())
        error_ = path_ + ": " + sf_error_number(rc);
    std::string error;
    if (error_.empty()) {
        if (!out_.commit(&error))
            error_ = error;
    } else if (out_.replacing()) {
        out_.abandon(); // the old file stays as it was
    } else {
        // The result is dropped because error_ already holds the earlier failure, which is the one
        // to report.
        out_.commit(&error); // a new file keeps what it holds, as it would after a crash
    }
    return error_.empty();
}

void WavWriter::abandon()
{
    // libsndfile goes first, while its descriptor is still open; out_ then closes and removes.
    if (file_)
        sf_close(file_);
    file_ = nullptr;
    out_.abandon();
}

// ---------------------------------------------------------------------------------------------------

WavReader::~WavReader()
{
    NoCancel guard;
    close();
}

bool WavReader::open(const std::string& path)
{
    close();
    error_.clear();
    SF_INFO info{};
    file_ = sf_open(path.c_str(), SFM_READ, &info);
    if (!file_) {
        error_ = path + ": " + sndfile_error(nullptr);
        return false;
    }
    if (info.channels < 1) {
        error_ = path + ": no channels";
        close();
        return false;
    }
    rate_ = info.samplerate;
    channels_ = info.channels;
    frames_ = info.frames > 0 ? uint64_t(info.frames) : 0;
    // libsndfile's own float-to-int scaling keeps only 16 bits; floats are converted here instead.
    int sub = info.format & SF_FORMAT_SUBMASK;
    floating_ = sub == SF_FORMAT_FLOAT || sub == SF_FORMAT_DOUBLE || sub == SF_FORMAT_VORBIS;
    return true;
}

size_t WavReader::read(int32_t* out, size_t n)
{
    if (!file_ || n == 0)
        return 0;
    if (floating_)
        return readFloating(out, n);
    if (channels_ == 1) {
        sf_count_t got = sf_readf_int(file_, out, sf_count_t(n));
        return got > 0 ? size_t(got) : 0;
    }
    // Read a bounded stretch at a time so that a large request does not need a huge buffer.
    const size_t chunk = 4096;
    size_t total = 0;
    // Room for whole frames: with 2 channels the buffer holds 8192 values, and frame i starts at
    // index 2 * i.
    interleaved_.resize(chunk * size_t(channels_));
    while (total < n) {
        size_t want = std::min(chunk, n - total);
        sf_count_t got = sf_readf_int(file_, interleaved_.data(), sf_count_t(want));
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i)
            out[total + size_t(i)] = interleaved_[size_t(i) * size_t(channels_)];
        total += size_t(got);
        if (size_t(got) < want)
            break;
    }
    return total;
}

size_t WavReader::readFloating(int32_t* out, size_t n)
{
    const size_t chunk = 4096;
    size_t total = 0;
    floats_.resize(chunk * size_t(channels_));
    while (total < n) {
        size_t want = std::min(chunk, n - total);
        sf_count_t got = sf_readf_double(file_, floats_.data(), sf_count_t(want));
        if (got <= 0)
            break;
        for (sf_count_t i = 0; i < got; ++i) {
            // 1.0 is full scale; beyond it the sample saturates.
            double v = floats_[size_t(i) * size_t(channels_)] * 2147483648.0;
            int32_t s;
            // Written as a negated comparison so that NaN lands here too and becomes 0. A value of
            // 0.5 gives 1073741824, while 1.0 gives 2147483648, one more than fits, and becomes
            // INT32_MAX.
            if (!(v > -2147483648.0))
                s = v != v ? 0 : INT32_MIN;
            else if (v >= 2147483647.0)
                s = INT32_MAX;
            else
                s = int32_t(std::lround(v));
            out[total + size_t(i)] = s;
        }
        total += size_t(got);
        if (size_t(got) < want)
            break;
    }
    return total;
}

void WavReader::close()
{
    if (file_)
        sf_close(file_);
    file_ = nullptr;
}

// ---------------------------------------------------------------------------------------------------

bool write_wav_file(const std::string& path, const int32_t* samples, size_t n, std::string* error, int sampleRateHz)
{
    WavWriter w;
    bool ok = w.open(path, sampleRateHz) && w.write(samples, n);
    // close() stands on the left so that it runs even after a failed write; the other way round,
    // && would skip it.
    ok = w.close() && ok;
    if (!ok && error)
        *error = w.error();
    return ok;
}

bool read_wav_file(const std::string& path, std::vector<int32_t>* samples, int* sampleRateHz, std::string* error)
{
    WavReader r;
    if (!r.open(path)) {
        if (error)
            *error = r.error();
        return false;
    }
    if (sampleRateHz)
        *sampleRateHz = r.sampleRate();
    // Cleared only after a successful open, so a file that cannot be opened leaves the caller's
    // samples alone.
    samples->clear();
    std::vector<int32_t> block(8192);
    for (;;) {
        size_t got = r.read(block.data(), block.size());
        if (got == 0)
            break;
        samples->insert(samples->end(), block.begin(), block.begin() + long(got));
    }
    return true;
}
