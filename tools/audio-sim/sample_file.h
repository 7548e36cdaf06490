// Samples from a file, for the words that send or inject them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A sound file (WAV and others libsndfile reads, as 32-bit full scale) or a text file of numbers
// (decimal, 0x hex, negative decimal; separated by blanks, commas or new lines, '#' starting a
// comment). False with `error` set.
bool read_sample_file(const std::string& path, std::vector<uint32_t>& samples, std::string& error);
