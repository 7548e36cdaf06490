/*
 * Draws samples as a waveform picture with a time axis and a level axis and writes it as a PNG.
 * rowOf() and columnOf() map samples to pixels, and the grid's levels use the same rowOf() as the
 * trace, so the two line up. write_waveform_png() owns the cairo objects and has draw() paint the
 * background, grid, labels and trace in that order, later parts covering earlier ones. Without
 * cairo in the build, just the two mappings remain and writing reports an error.
 */
#include "sim_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#if AUDIO_HAVE_CAIRO
#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <mutex>
#endif

int WaveformPlot::rowOf(int32_t sample)
{
    // +full scale at the top row of the plot, -full scale at its bottom row.
    const double fromTop = (2147483647.0 - double(sample)) / 4294967295.0;
    // Adding 0.5 rounds to the nearest row. The lowest sample, -2147483648, gives a fraction of
    // exactly 1 and so the last row, kPlotHeight - 1.
    return kTop + std::min(kPlotHeight - 1, std::max(0, int(fromTop * (kPlotHeight - 1) + 0.5)));
}

int WaveformPlot::columnOf(size_t k, size_t n)
{
    // One sample has no interval to spread over, and n - 1 would be a division by zero.
    if (n <= 1)
        return kLeft;
    // The first sample falls on kLeft and the last, k = n - 1, on kLeft + kPlotWidth - 1; with
    // more samples than columns, several share one.
    return kLeft + int(double(k) * (kPlotWidth - 1) / double(n - 1) + 0.5);
}

#if AUDIO_HAVE_CAIRO
namespace {

void colour(cairo_t* cr, uint32_t rgb)
{
    cairo_set_source_rgb(cr, double(rgb >> 16 & 0xFF) / 255.0, double(rgb >> 8 & 0xFF) / 255.0,
                         double(rgb & 0xFF) / 255.0);
}

// A step of 1, 2 or 5 times a power of ten that gives about `ticks` intervals over `span`.
double niceStep(double span, int ticks)
{
    // A span of 37 with 10 ticks gives raw 3.7 and power 1; 1 and 2 are too small, so the step is
    // 5. A raw step of 7.3 passes all three and gets 10. The span must be positive for the
    // logarithm.
    const double raw = span / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw)
            return m * power;
    return 10.0 * power;
}

// Places text by its inked box: alignX 0 puts the left edge at x, 0.5 the centre and 1 the right
// edge, while y is the vertical middle. Subtracting the bearings removes the offset between
// cairo's origin and the ink.
void text(cairo_t* cr, double x, double y, const std::string& s, double alignX)
{
    cairo_text_extents_t e;
    cairo_text_extents(cr, s.c_str(), &e);
    cairo_move_to(cr, x - alignX * e.width - e.x_bearing, y - e.height / 2 - e.y_bearing);
    cairo_show_text(cr, s.c_str());
}

void draw(cairo_t* cr, const int32_t* samples, size_t n, int rateHz, const std::string& title)
{
    using P = WaveformPlot;
    colour(cr, P::kBackground);
    cairo_paint(cr);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);

    // Grid and axes' labels; pixel-aligned lines without smoothing, so that the picture is exact.
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    cairo_set_line_width(cr, 1.0);
    cairo_set_font_size(cr, 11.0);
    // n samples span n - 1 intervals: 49 samples at 48000 Hz cover 1 ms. With fewer than two the
    // span is 0 and no time grid is drawn.
    const double ms = n > 1 ? double(n - 1) * 1000.0 / rateHz : 0.0;
    const double step = ms > 0 ? niceStep(ms, 10) : 1.0;
    // The small allowance keeps the last grid line when repeated addition leaves t slightly above
    // ms.
    for (double t = 0; ms > 0 && t <= ms + step * 1e-9; t += step) {
        // The half pixel centres a line of width 1 on one pixel column instead of straddling two.
        const double x = P::kLeft + std::floor(t / ms * (P::kPlotWidth - 1)) + 0.5;
        colour(cr, 0xDDDDDD);
        cairo_move_to(cr, x, P::kTop);
        cairo_line_to(cr, x, P::kTop + P::kPlotHeight);
        cairo_stroke(cr);
        char label[32];
        std::snprintf(label, sizeof label, "%g", t);
        colour(cr, 0x333333);
        text(cr, x, P::kTop + P::kPlotHeight + 10, label, 0.5);
    }
    for (double level : {1.0, 0.5, 0.0, -0.5, -1.0}) {
        const double y = P::rowOf(int32_t(std::max(-2147483647.0, std::min(2147483647.0, level * 2147483647.0)))) + 0.5;
        colour(cr, level == 0.0 ? 0x999999 : 0xDDDDDD);
        cairo_move_to(cr, P::kLeft, y);
        cairo_line_to(cr, P::kLeft + P::kPlotWidth, y);
        cairo_stroke(cr);
        char label[16];
        std::snprintf(label, sizeof label, "%+g", level);
        colour(cr, 0x333333);
        text(cr, P::kLeft - 6, y, level == 0.0 ? "0" : label, 1.0);
    }
    colour(cr, 0x333333);
    cairo_rectangle(cr, P::kLeft - 0.5, P::kTop - 0.5, P::kPlotWidth + 1, P::kPlotHeight + 1);
    cairo_stroke(cr);
    text(cr, P::kLeft + P::kPlotWidth / 2.0, P::kTop + P::kPlotHeight + 28, "time (ms)", 0.5);
    // The rotation for the vertical label is confined between save and restore; otherwise the
    // title and trace would be turned too.
    cairo_save(cr);
    cairo_translate(cr, 16, P::kTop + P::kPlotHeight / 2.0);
    cairo_rotate(cr, -M_PI / 2);
    text(cr, 0, 0, "level (full scale)", 0.5);
    cairo_restore(cr);
    cairo_set_font_size(cr, 14.0);
    text(cr, P::kLeft + P::kPlotWidth / 2.0, P::kTop / 2.0, title, 0.5);

    // The trace: through every sample, so that a column shows the range of the samples it covers.
    colour(cr, P::kTrace);
    cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE); // the first and the last sample get their pixel too
    for (size_t k = 0; k < n; ++k) {
        const double x = P::columnOf(k, n) + 0.5;
        const double y = P::rowOf(samples[k]) + 0.5;
        if (k == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    // A single sample would leave a path with no segment, so a line one pixel long makes it
    // visible.
    if (n == 1)
        cairo_line_to(cr, P::columnOf(0, 1) + 1.5, P::rowOf(samples[0]) + 0.5);
    cairo_stroke(cr);
}

} // namespace
#endif

bool write_waveform_png(const std::string& path, const int32_t* samples, size_t n, int rateHz, const std::string& title,
                        std::string& error)
{
#if AUDIO_HAVE_CAIRO
    // The font caches that drawing text fills stay for the process; they go at its exit, so that a leak
    // checker sees only what is ours.
    static std::once_flag releaseAtExit;
    // However many pictures are written, the exit handler is registered once. It resets cairo
    // before fontconfig, because cairo's font caches hold fontconfig objects.
    std::call_once(releaseAtExit, [] {
        std::atexit([] {
            cairo_debug_reset_static_data();
            FcFini();
        });
    });
    // The time axis divides by the rate, so an unusable one is replaced by 48000.
    if (rateHz <= 0)
        rateHz = 48000;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_RGB24, WaveformPlot::kWidth, WaveformPlot::kHeight);
    cairo_t* cr = cairo_create(surface);
    draw(cr, samples, n, rateHz, title);
    // Cairo keeps the first error in the context and ignores later drawing, so one check here
    // covers the creation and all of draw().
    cairo_status_t status = cairo_status(cr);
    cairo_destroy(cr);
    if (status == CAIRO_STATUS_SUCCESS)
        status = cairo_surface_write_to_png(surface, path.c_str());
    // The surface is released on success and failure alike, after the PNG has been written from
    // it.
    cairo_surface_destroy(surface);
    if (status != CAIRO_STATUS_SUCCESS) {
        error = "cannot write " + path + ": " + cairo_status_to_string(status);
        return false;
    }
    return true;
#else
    (void)path, (void)samples, (void)n, (void)rateHz, (void)title;
    error = "this build draws no pictures (no cairo)";
    return false;
#endif
}
