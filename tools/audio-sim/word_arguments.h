// The arguments of the simulator's words: numbers within a range, and the streams a capture takes.
#pragma once

#include <cstdint>
#include <string>

// A number argument within lo..hi (decimal, 0x hex, negative decimal); false with `error` set.
bool parse_number(const std::string& text, int64_t lo, int64_t hi, const char* what, int64_t& value,
                  std::string& error);
bool parse_real(const std::string& text, double lo, double hi, const char* what, double& value, std::string& error);

// A stream to capture: a timeslot 0..63, "speaker" or "demod" (the codec outputs). -1 for none.
int parse_stream(const std::string& text);
std::string stream_name(int stream);
