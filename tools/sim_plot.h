// A picture of a waveform: samples drawn as a PNG image, with no library beyond the C++ one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct WaveformImage {
    static constexpr int kWidth = 800;
    static constexpr int kHeight = 240;
    // Palette indices of the pixels.
    enum Colour : uint8_t { Background = 0, Grid = 1, Axis = 2, Trace = 3 };

    // Pixels row by row from the top, kWidth * kHeight of them. Full scale spans the height; the
    // samples spread across the width, each column showing the range of the samples it covers.
    std::vector<uint8_t> pixels;

    static WaveformImage draw(const int32_t* samples, size_t n);
    // The image as a PNG file (8-bit palette, stored deflate blocks).
    std::vector<uint8_t> png() const;
    // Row of a sample value, 0 at the top.
    static int rowOf(int32_t sample);
};

bool write_waveform_png(const std::string& path, const int32_t* samples, size_t n, std::string& error);
