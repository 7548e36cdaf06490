/*
 * Draws samples into an 800 by 240 palette image and stores it as a PNG with uncompressed data.
 * draw reduces the samples to one vertical stroke per column, png wraps the pixels in chunks, and
 * write_waveform_png runs both and writes the bytes. The Colour values index the PLTE chunk, so
 * the enum and that list must keep the same order.
 */
#include "sim_plot.h"

#include <algorithm>
#include <cstdio>

namespace {

// CRC-32 as PNG uses it, bit by bit: 0u - (crc & 1u) is all ones when the low bit is set and zero
// otherwise, so the polynomial is applied without a branch.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0)
{
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

void put32(std::vector<uint8_t>& out, uint32_t v)
{
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(uint8_t(v >> s));
}

void chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data)
{
    put32(out, uint32_t(data.size()));
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    // The CRC covers the type and the data but not the length, which is why start is taken after
    // the length.
    put32(out, crc32(&out[start], out.size() - start));
}

} // namespace

int WaveformImage::rowOf(int32_t sample)
{
    // +full scale at the top row, -full scale at the bottom one.
    const double fromTop = (2147483647.0 - double(sample)) / 4294967295.0;
    // Rounds to the nearest of rows 0..239: the largest sample gives 0, the smallest 239, and
    // sample 0 lands just under 119.5 and so on row 119.
    return std::min(kHeight - 1, std::max(0, int(fromTop * (kHeight - 1) + 0.5)));
}

WaveformImage WaveformImage::draw(const int32_t* samples, size_t n)
{
    WaveformImage img;
    img.pixels.assign(size_t(kWidth) * kHeight, Background);
    auto set = [&img](int x, int y, Colour c) { img.pixels[size_t(y) * kWidth + size_t(x)] = c; };
    for (int x = 0; x < kWidth; ++x) {
        set(x, rowOf(1 << 30), Grid);
        set(x, rowOf(-(1 << 30)), Grid);
        set(x, rowOf(0), Axis);
    }
    for (int x = 0; x < kWidth; x += kWidth / 10)
        for (int y = 0; y < kHeight; y += 2)
            set(x, y, Grid);
    if (n == 0)
        return img;
    int previous = rowOf(samples[0]);
    for (int x = 0; x < kWidth; ++x) {
        // The samples of this column, joined to the last one of the column before.
        size_t first = size_t(uint64_t(x) * n / kWidth);
        // At least one sample per column, even with fewer samples than columns: with n = 400,
        // columns 0 and 1 both take sample 0. With n = 2000, column 1 takes samples 2 to 4.
        size_t last = std::max(first + 1, size_t(uint64_t(x + 1) * n / kWidth));
        last = std::min(last, n);
        int top = previous, bottom = previous;
        for (size_t i = first; i < last; ++i) {
            const int y = rowOf(samples[i]);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            previous = y;
        }
        for (int y = top; y <= bottom; ++y)
            set(x, y, Trace);
    }
    return img;
}

std::vector<uint8_t> WaveformImage::png() const
{
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put32(ihdr, kWidth);
    put32(ihdr, kHeight);
    ihdr.insert(ihdr.end(), {8, 3, 0, 0, 0}); // 8 bits, palette, deflate, no filter, no interlace
    chunk(out, "IHDR", ihdr);
    chunk(out, "PLTE", {255, 255, 255, 215, 215, 215, 120, 120, 120, 20, 60, 200});

    // Scan lines (filter byte 0, then the pixels) in stored deflate blocks, inside a zlib stream.
    std::vector<uint8_t> raw;
    raw.reserve(size_t(kHeight) * (kWidth + 1));
    for (int y = 0; y < kHeight; ++y) {
        raw.push_back(0);
        raw.insert(raw.end(), pixels.begin() + y * kWidth, pixels.begin() + (y + 1) * kWidth);
    }
    std::vector<uint8_t> z = {0x78, 0x01};
    for (size_t at = 0; at < raw.size();) {
        // A stored block holds at most 65535 bytes. The 240 * 801 = 192240 bytes go out as 65535,
        // 65535 and 61170, the last one marked final.
        const size_t len = std::min<size_t>(65535, raw.size() - at);
        const bool final = at + len == raw.size();
        z.push_back(final ? 1 : 0);
        z.push_back(uint8_t(len));
        z.push_back(uint8_t(len >> 8));
        z.push_back(uint8_t(~len));
        z.push_back(uint8_t(~len >> 8));
        z.insert(z.end(), raw.begin() + long(at), raw.begin() + long(at + len));
        at += len;
    }
    uint32_t a = 1, b = 0;
    for (uint8_t v : raw) {
        a = (a + v) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, b << 16 | a);
    chunk(out, "IDAT", z);
    chunk(out, "IEND", {});
    return out;
}

bool write_waveform_png(const std::string& path, const int32_t* samples, size_t n, std::string& error)
{
    const std::vector<uint8_t> bytes = WaveformImage::draw(samples, n).png();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        error = "cannot create " + path;
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, and its result counts because buffered bytes may fail
    // to reach the disk until then.
    if (std::fclose(f) != 0 || !ok) {
        error = "cannot write " + path;
        return false;
    }
    return true;
}
