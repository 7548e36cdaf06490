// What a person may type next at the simulator's prompt: the words of the language and their arguments.
#pragma once

#include <string>
#include <vector>

// Every word a person may start a line with: audio command names and simulator words, sorted.
std::vector<std::string> completion_words();

// What may come next on a line whose complete words so far are `before` (the word being typed not
// among them): the words that fit there, sorted; `files` when a file name fits there.
struct Completion {
    std::vector<std::string> words;
    bool files = false;
};
Completion complete_after(const std::vector<std::string>& before);
