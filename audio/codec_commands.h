// The codec commands that set one register from their first payload word (the table is in codec.cpp).
#pragma once

#include <cstdint>

class AudioBase;

// Sets the register of codec command `code` from `value`: the register's kept bits and the bits the
// command places, every other bit 0, or the whole value. Any other code changes nothing.
void SetCodecRegister(AudioBase& base, uint32_t code, uint32_t value);
