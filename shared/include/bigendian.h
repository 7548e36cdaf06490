// Field types for records that travel as big-endian 32-bit word images.
//
// A bus message is the memory image of the controller's big-endian words, on every host. These types
// keep that image in memory and convert on access, so code reads `msg->Audio.Len` naturally while the
// bytes stay the instrument's. On a big-endian host the conversions compile to nothing.
#pragma once

#include <cstdint>
#include <cstring>

namespace bigendian {

constexpr bool host_is_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

constexpr uint16_t swap16(uint16_t v) { return host_is_big ? v : __builtin_bswap16(v); }
constexpr uint32_t swap32(uint32_t v) { return host_is_big ? v : __builtin_bswap32(v); }
constexpr uint64_t swap64(uint64_t v) { return host_is_big ? v : __builtin_bswap64(v); }

// A 32-bit word of any 4-byte scalar type (integers, enumerations, float), stored big-endian.
template <typename T>
class Word32 {
    static_assert(sizeof(T) == 4, "Word32 holds 4-byte values");
    uint32_t raw_;

public:
    Word32() = default;
    Word32(T v) { *this = v; }
    Word32& operator=(T v)
    {
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        raw_ = swap32(bits);
        return *this;
    }
    operator T() const
    {
        uint32_t bits = swap32(raw_);
        T v;
        std::memcpy(&v, &bits, 4);
        return v;
    }
};

// A 64-bit double stored big-endian; aligned as the controller's ABI aligns a double.
class alignas(8) Double64 {
    uint64_t raw_;

public:
    Double64() = default;
    Double64(double v) { *this = v; }
    Double64& operator=(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        raw_ = swap64(bits);
        return *this;
    }
    operator double() const
    {
        uint64_t bits = swap64(raw_);
        double v;
        std::memcpy(&v, &bits, 8);
        return v;
    }
};

// An unsigned 16-bit field stored big-endian.
class U16 {
    uint16_t raw_;

public:
    U16() = default;
    U16(uint16_t v) : raw_(swap16(v)) {}
    U16& operator=(uint16_t v)
    {
        raw_ = swap16(v);
        return *this;
    }
    operator uint16_t() const { return swap16(raw_); }
};

// An unsigned 24-bit field: three bytes, most significant first. Values are cut to 24 bits.
class U24 {
    uint8_t b_[3];

public:
    U24() = default;
    constexpr U24(uint32_t v) : b_{uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)} {}
    U24& operator=(uint32_t v)
    {
        b_[0] = uint8_t(v >> 16);
        b_[1] = uint8_t(v >> 8);
        b_[2] = uint8_t(v);
        return *this;
    }
    operator uint32_t() const { return uint32_t(b_[0]) << 16 | uint32_t(b_[1]) << 8 | b_[2]; }
};

} // namespace bigendian

using be_u16 = bigendian::U16;
using be_u24 = bigendian::U24;
using be_u32 = bigendian::Word32<uint32_t>;
using be_i32 = bigendian::Word32<int32_t>;
using be_f32 = bigendian::Word32<float>;
using be_f64 = bigendian::Double64;
template <typename E>
using be_enum = bigendian::Word32<E>;
