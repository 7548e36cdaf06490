// Where the samples of a capture go: a sound file in the format its name's extension chooses (or the
// one --type names), as arecord and sox choose theirs; or, for "-", standard output as an AU stream
// for a pipe (the only format whose header needs no length).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CaptureFormat {
    const char* type;       // as --type names it, and the extensions that choose it
    const char* extensions; // space-separated, without the dot
    const char* what;       // for messages: "FLAC (24-bit)"
};

// The formats a capture writes.
const std::vector<CaptureFormat>& capture_formats();

// The format of a capture to `path`: `type` when given, else the one of its extension. Null, with
// `error` said in a person's words, when there is none (or this build cannot write it).
const CaptureFormat* capture_format(const std::string& path, const std::string& type, std::string& error);

class CaptureFile {
public:
    CaptureFile(const std::string& path, const CaptureFormat& format) : path_(path), format_(format) {}
    ~CaptureFile();
    CaptureFile(const CaptureFile&) = delete;
    CaptureFile& operator=(const CaptureFile&) = delete;

    bool toStdout() const { return path_ == "-"; }
    std::string name() const { return toStdout() ? "standard output" : path_; }

    // Each of these says on standard error why it failed (a reader that closed standard output is no
    // failure to say).
    bool open();
    bool write(const int32_t* samples, size_t n);
    bool close();
    // A file that holds nothing of what was asked for is no file to leave behind (a WAV file not yet
    // closed that was to replace another leaves that one as it was).
    void discard();

private:
    const std::string path_;
    const CaptureFormat& format_;
    void* file_ = nullptr; // the library's handle of a file, or the WAV writer's
    bool wav_ = false;
    std::vector<uint8_t> bytes_;
};
