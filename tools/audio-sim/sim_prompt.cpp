#include "sim_prompt.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "sim_completion.h"
#include "sim_session.h"

#if AUDIO_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace {

constexpr const char* kPrompt = "audio> ";

#if AUDIO_HAVE_LIBEDIT
// The words that fit where the word being completed stands, taken from the line before it.
std::vector<std::string> g_candidates;

char* next_candidate(const char* text, int state)
{
    static size_t index;
    if (state == 0)
        index = 0;
    const size_t len = std::strlen(text);
    // Names are taken in any case: a word typed in lower case completes in lower case (aud_spkr_vol).
    const bool lower = std::none_of(text, text + len, [](char c) { return std::isupper((unsigned char)c) != 0; });
    while (index < g_candidates.size()) {
        const std::string& w = g_candidates[index++];
        if (w.compare(0, len, text) == 0)
            return strdup(w.c_str());
        if (!lower || w.size() < len)
            continue;
        std::string folded = w;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        if (folded.compare(0, len, text) == 0)
            return strdup(folded.c_str());
    }
    return nullptr;
}

char** complete(const char* text, int start, int)
{
    std::vector<std::string> before;
    std::istringstream words(std::string(rl_line_buffer, size_t(start)));
    for (std::string w; words >> w;)
        before.push_back(w);
    const Completion c = complete_after(before);
    // A file name: libedit's own completion of paths.
    rl_attempted_completion_over = c.files ? 0 : 1;
    if (c.files)
        return nullptr;
    g_candidates = c.words;
    return rl_completion_matches(text, next_candidate);
}
#endif

// Ctrl-C during a line (a capture, a wait) ends that line; at the prompt it ends the session.
void run_line(SimSession& session, const std::string& line)
{
    session.run(line);
    if (SimSession::interrupted().exchange(false))
        std::printf("(interrupted)\n");
}

} // namespace

int run_prompt(SimSession& session, const std::string& historyFile)
{
    std::printf("The audio service is up on the simulated instrument. Type help for the commands, quit to end.\n");
#if AUDIO_HAVE_LIBEDIT
    rl_attempted_completion_function = complete;
    rl_readline_name = "audio-sim";
    // Ctrl-C reaches our handler and ends the read (no restart), rather than libedit's.
    rl_catch_signals = 0;
    stifle_history(1000);
    if (!historyFile.empty())
        read_history(historyFile.c_str());
    while (!SimSession::interrupted().load() && !session.quitRequested()) {
        char* raw = readline(kPrompt);
        if (!raw)
            break;
        std::string line = raw;
        std::free(raw);
        if (line.find_first_not_of(" \t") != std::string::npos)
            add_history(line.c_str());
        run_line(session, line);
    }
    if (!historyFile.empty())
        write_history(historyFile.c_str());
#else
    (void)historyFile;
    std::string line;
    while (!SimSession::interrupted().load() && !session.quitRequested()) {
        std::fputs(kPrompt, stdout);
        std::fflush(stdout);
        if (!std::getline(std::cin, line))
            break;
        run_line(session, line);
    }
#endif
    std::printf("\n");
    return 0;
}
