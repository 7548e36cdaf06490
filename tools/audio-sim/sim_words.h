// The simulator's own words: everything in a script that is not an audio command.
#pragma once

#include <string>
#include <vector>

class SimSession;
struct WordCall;

struct SimWord {
    const char* name;
    const char* usage; // the arguments, for help and completion (NAME: a register, WORD: any word, FILE)
    const char* help;  // one line
    int minArgs;
    int maxArgs; // -1: any number
    bool live;   // needs the live matrix (--live)
    bool (SimSession::*run)(const WordCall&);
};

// The one table of the simulator's words, and what each of them runs.
const std::vector<SimWord>& sim_words();
const SimWord* find_sim_word(const std::string& name);
