// A picture of a waveform, drawn with cairo: samples against time in milliseconds, the level in full
// scale (+1 at the top, -1 at the bottom), with a title, axes and a grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct WaveformPlot {
    static constexpr int kWidth = 900;
    static constexpr int kHeight = 320;
    // The plot area within the picture; the margins hold the title and the axes' labels.
    static constexpr int kLeft = 72;
    static constexpr int kTop = 40;
    static constexpr int kPlotWidth = 800;
    static constexpr int kPlotHeight = 220;

    // Colours, 0xRRGGBB.
    static constexpr uint32_t kBackground = 0xFFFFFF;
    static constexpr uint32_t kTrace = 0x1F4EB4;

    // Pixel row (of the picture) of a sample value, and pixel column of sample k of n.
    static int rowOf(int32_t sample);
    static int columnOf(size_t k, size_t n);
};

// Draws the `n` samples (at `rateHz`) as a PNG picture titled `title`. False with `error` set when
// this build has no cairo or the file cannot be written.
bool write_waveform_png(const std::string& path, const int32_t* samples, size_t n, int rateHz, const std::string& title,
                        std::string& error);
