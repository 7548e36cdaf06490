/*
 * Picks a sound format for a capture and writes its 32-bit samples along one of three paths:
 * big-endian AU words to standard output, the simulator's WavWriter, or libsndfile.
 * capture_format() returns an entry of a static table, and CaptureFile keeps a reference to that
 * entry. open() chooses the path; toStdout() and wav_ then tell write(), close() and discard()
 * which one is in use, so open() has to succeed before write() is called. file_ is an untyped
 * handle whose real type follows from wav_, and casting it the other way would corrupt memory.
 */
#include "capture_file.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "session.h"

#if AUDIO_HAVE_SNDFILE
#include <sndfile.h>

#include "wav_file.h"

namespace {

constexpr int kRateHz = 48000;

// libsndfile's format of each type; WAV goes through the simulator's own writer (32-bit, as before).
int library_format(const std::string& type)
{
    if (type == "flac")
        return SF_FORMAT_FLAC | SF_FORMAT_PCM_24; // FLAC holds at most 24 bits
    if (type == "ogg")
        return SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    if (type == "aiff")
        return SF_FORMAT_AIFF | SF_FORMAT_PCM_32;
    if (type == "au")
        return SF_FORMAT_AU | SF_FORMAT_PCM_32;
    if (type == "caf")
        return SF_FORMAT_CAF | SF_FORMAT_PCM_32;
    if (type == "w64")
        return SF_FORMAT_W64 | SF_FORMAT_PCM_32;
    // Zero means libsndfile has no part in this type; "wav" ends up here too, which is why its
    // callers handle it first.
    return 0;
}

bool writable(const std::string& type)
{
    if (type == "wav")
        return true;
    // sf_format_check() judges the rate and channel count along with the format, so these must
    // match what CaptureFile::open() passes to sf_open().
    SF_INFO info = {};
    info.samplerate = kRateHz;
    info.channels = 1;
    info.format = library_format(type);
    return info.format != 0 && sf_format_check(&info);
}

std::string lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower() is undefined for negative values, which
    // a plain char may hold for non-ASCII bytes of a file name.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// Writes all of `bytes` to standard output; false when it cannot (a closed pipe included).
bool write_all(const uint8_t* bytes, size_t n)
{
    while (n > 0) {
        // A pipe may accept only part of the bytes, so the loop moves on by what was taken; a
        // signal that arrives before anything is written just repeats the call.
        const ssize_t done = ::write(STDOUT_FILENO, bytes, n);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        bytes += done;
        n -= size_t(done);
    }
    return true;
}

void put_be32(std::vector<uint8_t>& out, uint32_t v)
{
    // Most significant byte first, whatever the host's byte order: 0x12345678 is appended as 12 34
    // 56 78. The shift must be signed, as it ends the loop by reaching -8.
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(uint8_t(v >> shift));
}

} // namespace

const std::vector<CaptureFormat>& capture_formats()
{
    // The order counts: capture_format() takes the AU entry by its index, 4. Being static, the
    // table outlives the pointers and references handed out to its entries.
    static const std::vector<CaptureFormat> formats = {
        {"wav", "wav", "WAV (32-bit)"},        {"flac", "flac", "FLAC (24-bit)"}, {"ogg", "ogg oga", "Ogg Vorbis"},
        {"aiff", "aiff aif", "AIFF (32-bit)"}, {"au", "au snd", "AU (32-bit)"},   {"caf", "caf", "CAF (32-bit)"},
        {"w64", "w64", "Wave64 (32-bit)"},
    };
    return formats;
}

const CaptureFormat* capture_format(const std::string& path, const std::string& type, std::string& error)
{
    std::string names;
    for (const CaptureFormat& f : capture_formats())
        names += (names.empty() ? "" : ", ") + std::string(f.type);
    if (path == "-") {
        // A pipe takes a stream whose header needs no length.
        if (!type.empty() && lower(type) != "au") {
            error = "standard output takes an AU stream only, not " + type + " (name a file to write " + type + ")";
            return nullptr;
        }
        return &capture_formats()[4];
    }
    std::string wanted = lower(type);
    if (wanted.empty()) {
        // A dot before the last slash belongs to a directory: in "a.b/take" the dot is at 1 and
        // the slash at 3, so the name has no extension.
        const size_t slash = path.find_last_of('/');
        const size_t dot = path.find_last_of('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
            error = path + " has no extension to choose a format by: name one (" + names + ") or give -t TYPE";
            return nullptr;
        }
        wanted = lower(path.substr(dot + 1));
    }
    for (const CaptureFormat& f : capture_formats()) {
        // A given type is matched against the extensions as well, so "aif" selects the "aiff"
        // entry just as a file named take.aif does.
        std::istringstream extensions(f.extensions);
        for (std::string e; extensions >> e;)
            if (e == wanted) {
                if (!writable(f.type)) {
                    error = "this build's libsndfile cannot write " + std::string(f.what);
                    return nullptr;
                }
                return &f;
            }
    }
    error =
        (type.empty() ? "no format of the extension ." + wanted : "no format " + type) + " to write (" + names + ")";
    return nullptr;
}

CaptureFile::~CaptureFile()
{
    // Reached with a handle only when close() has not run or discard() left it open; both clear
    // file_ where they free it, which prevents a second release.
    if (!file_)
        return;
    if (wav_)
        delete static_cast<WavWriter*>(file_);
    else
        sf_close(static_cast<SNDFILE*>(file_));
}

bool CaptureFile::open()
{
    if (toStdout()) {
        // The AU header of sox's reading: a data offset of 28 (24 bytes and a 4-byte annotation), an
        // unknown length, 32-bit linear PCM, the rate and one channel.
        std::vector<uint8_t> header;
        // Seven words of four bytes make the 28 bytes that the second word gives as the data
        // offset, so the samples follow directly. Adding a word means raising that offset too.
        for (uint32_t v : {0x2e736e64u, 28u, 0xffffffffu, 5u, uint32_t(kRateHz), 1u, 0u})
            put_be32(header, v);
        if (write_all(header.data(), header.size()))
            return true;
        if (errno != EPIPE)
            Session::complain(std::string("cannot write to standard output: ") + std::strerror(errno));
        return false;
    }
    if (std::string(format_.type) == "wav") {
        WavWriter* w = new WavWriter;
        // Stored before the writer opens, so that the destructor frees it even when opening fails.
        file_ = w;
        wav_ = true;
        return w->open(path_) || Session::complain(w->error());
    }
    SF_INFO info = {};
    info.samplerate = kRateHz;
    info.channels = 1;
    info.format = library_format(format_.type);
    SNDFILE* f = sf_open(path_.c_str(), SFM_WRITE, &info);
    if (!f) {
        // The system's reason, not the library's wording.
        const int why = errno;
        return Session::complain("cannot write " + path_ + (why ? std::string(": ") + std::strerror(why) : ""));
    }
    file_ = f;
    return true;
}

bool CaptureFile::write(const int32_t* samples, size_t n)
{
    if (toStdout()) {
        bytes_.clear();
        // The cast keeps the bit pattern, so -1 goes out as ff ff ff ff. bytes_ is a member so
        // that its storage is reused from one packet to the next.
        for (size_t i = 0; i < n; ++i)
            put_be32(bytes_, uint32_t(samples[i]));
        if (write_all(bytes_.data(), bytes_.size()))
            return true;
        if (errno != EPIPE)
            Session::complain(std::string("cannot write to standard output: ") + std::strerror(errno));
        return false;
    }
    if (wav_) {
        WavWriter* w = static_cast<WavWriter*>(file_);
        return w->write(samples, n) || Session::complain(w->error());
    }
    // Counts items, which equal frames here because the file has one channel. The samples are
    // full-scale 32-bit integers; the library converts them to the file's own format.
    if (sf_write_int(static_cast<SNDFILE*>(file_), samples, sf_count_t(n)) == sf_count_t(n))
        return true;
    return Session::complain("cannot write " + path_ + ": " + std::strerror(errno ? errno : EIO));
}

bool CaptureFile::close()
{
    if (toStdout() || !file_)
        return true;
    bool ok;
    if (wav_) {
        WavWriter* w = static_cast<WavWriter*>(file_);
        ok = w->close() || Session::complain(w->error());
        delete w;
    } else {
        // Closing finishes the file and can itself fail, so the result is checked here; the
        // destructor could only ignore it.
        ok = sf_close(static_cast<SNDFILE*>(file_)) == 0 || Session::complain("cannot finish " + path_);
    }
    file_ = nullptr;
    return ok;
}

void CaptureFile::discard()
{
    if (toStdout())
        return;
    // A WAV file that was to replace another is dropped before it takes its place: the old one stays.
    if (wav_ && file_) {
        WavWriter* w = static_cast<WavWriter*>(file_);
        w->abandon();
        delete w;
        file_ = nullptr;
        return;
    }
    std::remove(path_.c_str());
}
#endif
