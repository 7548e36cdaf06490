// The interactive prompt: lines typed by a person, with history and completion of command names.
#pragma once

#include <string>

class SimSession;

// Reads lines from the terminal and runs each in `session` until end of input, quit or an interrupt.
// `historyFile` (empty: none) keeps the history between runs. Returns 0.
int run_prompt(SimSession& session, const std::string& historyFile);
