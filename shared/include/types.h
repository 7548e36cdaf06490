// Scalar and complex sample types shared by the instrument's programs.
#pragma once

#include <cstdint>

typedef int32_t INT32;
typedef uint32_t UINT32;
typedef uint8_t Ubyte;
typedef int16_t Sword;
typedef uint16_t Uword;
typedef int32_t Slong;
typedef uint32_t Ulong;
typedef float float32_t;
typedef double float64_t;

// An array of these lies in memory as i0, q0, i1, q1 and so on; swapping the members would keep
// the size and pass the checks below.
struct complex32_t {
    float32_t i;
    float32_t q;
};

struct complex64_t {
    float64_t i;
    float64_t q;
};

struct complex_int16_t {
    int16_t i;
    int16_t q;
};

// No padding is allowed, so 256 complex32_t samples take exactly 2048 bytes.
static_assert(sizeof(complex32_t) == 8, "complex32_t layout");
static_assert(sizeof(complex64_t) == 16, "complex64_t layout");
static_assert(sizeof(complex_int16_t) == 4, "complex_int16_t layout");
