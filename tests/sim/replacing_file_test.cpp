// Files that take the place of others only once whole: saves and WAV files.
#include "replacing_file.h"

#include "instrument.h"
#include "wav_file.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// A file that cannot be opened gives an empty string, not an error, so a comparison with known
// text also fails when the file has gone.
std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names come in readdir's order, which is unspecified, so callers compare a list of one name
// or just the count. A directory that cannot be opened gives an empty list.
std::vector<std::string> names_in(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name); // a temporary file left behind (".take.wav.XXXXXX") among them
        }
        closedir(d);
    }
    return names;
}

// Runs `write` in a child process whose files may not grow past `limitBytes` (as a full disk would stop
// them); its exit status.
template <typename F>
int under_file_size_limit(rlim_t limitBytes, F write)
{
    // The limit is set in a child because it holds for the whole process, and a lowered hard limit
    // cannot normally be raised again. What `write` changes in memory stays in the child too; the
    // parent learns of it through the exit status and the files on disk.
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN); // a write past the limit fails with EFBIG instead
        const rlimit limit = {limitBytes, limitBytes};
        setrlimit(RLIMIT_FSIZE, &limit);
        // _exit ends the child on the spot: no destructors or exit handlers run, so the parent's
        // TempDir and the test runner are left to the parent.
        _exit(write() ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, for example 139 for SIGSEGV (11), so a
    // crash is not taken for the 1 of a reported failure.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ReplacingFile, ATextThatCannotBeWrittenWholeLeavesTheOldFileAndNothingBeside)
{
    TempDir dir;
    const std::string file = dir.path() + "/state.json";
    // The temporary stream closes at the end of the statement, so the old text is in the file
    // before the child is forked.
    std::ofstream(file, std::ios::binary) << "{\"old\": true}\n";
    // 65536 bytes against a limit of 4096: the write must break off part of the way through.
    const std::string big(64 * 1024, 'x');
    EXPECT_EQ(1, under_file_size_limit(4096, [&] {
                  std::string error;
                  return replace_file_text(file, big, &error);
              }));
    EXPECT_EQ("{\"old\": true}\n", slurp(file));
    EXPECT_EQ(std::vector<std::string>{"state.json"}, names_in(dir.path()));
}

TEST(ReplacingFile, AReplacementKeepsTheOldPermissionsAndTheLinkThatNamedIt)
{
    TempDir dir;
    const std::string file = dir.path() + "/state.json";
    const std::string link = dir.path() + "/latest.json";
    std::ofstream(file) << "old";
    // Set by chmod because the mode at creation depends on the umask.
    ASSERT_EQ(0, chmod(file.c_str(), 0640));
    // The target is relative, so it resolves within the directory of the link itself.
    ASSERT_EQ(0, symlink("state.json", link.c_str()));
    std::string error;
    ASSERT_TRUE(replace_file_text(link, "new", &error)) << error;
    struct stat st;
    // lstat describes the link itself; the stat below would follow it and could not tell a link
    // from a file.
    ASSERT_EQ(0, lstat(link.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced by a file";
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ("new", slurp(file));
    // The file and its link, with no temporary file as a third.
    EXPECT_EQ(2u, names_in(dir.path()).size());
}

TEST(ReplacingFile, OnlyRegularFilesAreRefusedAFifoAtOnce)
{
    TempDir dir;
    const std::string fifo = dir.path() + "/fifo";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ReplacingFile f;
    std::string error;
    // A blocking open would never return: nobody reads the FIFO.
    EXPECT_FALSE(f.open(fifo, ReplacingFile::NewName::Growing, ReplacingFile::Kind::RegularOnly, &error));
    EXPECT_NE(std::string::npos, error.find("is a FIFO, not a regular file")) << error;
#if AUDIO_HAVE_SNDFILE
    WavWriter wav;
    EXPECT_FALSE(wav.open(fifo, WavWriter::kSampleRateHz, ReplacingFile::Kind::RegularOnly));
    EXPECT_NE(std::string::npos, wav.error().find("is a FIFO")) << wav.error();
#endif
}

#if AUDIO_HAVE_SNDFILE
TEST(ReplacingWav, AWavThatFailsHalfWayLeavesTheOldFileAndOneThatEndsWellReplacesIt)
{
    TempDir dir;
    const std::string file = dir.path() + "/take.wav";
    // 100 samples of 4 bytes stay well below the 16384 bytes allowed later, so the old take is a
    // complete file.
    const std::vector<int32_t> old(100, 7);
    ASSERT_TRUE(write_wav_file(file, old.data(), old.size()));
    const std::string before = slurp(file);
    const std::vector<int32_t> second(48000, 9); // 192 000 bytes: past the limit
    EXPECT_EQ(1, under_file_size_limit(16384, [&] {
                  WavWriter w;
                  if (!w.open(file))
                      return false;
                  const bool wrote = w.write(second.data(), second.size());
                  // close() stands first so that it runs even after a failed write; the result is
                  // true only if both succeeded.
                  return w.close() && wrote;
              }));
    EXPECT_EQ(before, slurp(file)) << "the failed take damaged the old one";
    EXPECT_EQ(std::vector<std::string>{"take.wav"}, names_in(dir.path()));

    {
        WavWriter dropped;
        ASSERT_TRUE(dropped.open(file));
        ASSERT_TRUE(dropped.write(second.data(), 10));
        dropped.abandon();
    }
    EXPECT_EQ(before, slurp(file)) << "an abandoned take replaced the old one";

    WavWriter w;
    ASSERT_TRUE(w.open(file));
    ASSERT_TRUE(w.write(second.data(), 480));
    // The 480 samples have been accepted by now, yet the name must still lead to the old take
    // until close().
    EXPECT_EQ(before, slurp(file)) << "replaced before it was whole";
    ASSERT_TRUE(w.close()) << w.error();
    std::vector<int32_t> back;
    ASSERT_TRUE(read_wav_file(file, &back));
    EXPECT_EQ(std::vector<int32_t>(480, 9), back);
    EXPECT_EQ(std::vector<std::string>{"take.wav"}, names_in(dir.path()));
}

// With no old file to protect, the samples appear under the final name at once, unlike the
// replacement above, which shows nothing before close().
TEST(ReplacingWav, ANewWavIsReadableWhileItGrows)
{
    TempDir dir;
    const std::string file = dir.path() + "/new.wav";
    WavWriter w;
    ASSERT_TRUE(w.open(file));
    const std::vector<int32_t> second(48000, 3);
    ASSERT_TRUE(w.write(second.data(), second.size()));
    std::vector<int32_t> sofar;
    ASSERT_TRUE(read_wav_file(file, &sofar)) << "a capture under way is no file to look at";
    EXPECT_EQ(second.size(), sofar.size());
    EXPECT_TRUE(w.close());
}
#endif

} // namespace
