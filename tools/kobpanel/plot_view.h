// The plot window: draws a plot_data (plot.h) with GDI, double-buffered.
#ifndef KOBPANEL_PLOT_VIEW_H
#define KOBPANEL_PLOT_VIEW_H

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "plot.h"

namespace kobpanel {

extern const wchar_t PLOT_CLASS[];

bool register_plot_class(HINSTANCE instance);
// What the window shows: data (kept by the caller), a title, and a note
// shown when there is nothing to draw. Repaints. The window's text is the
// title and what is drawn in words (plot_summary).
void plot_show(HWND plot, const plot_data *data, const std::wstring &title, const std::wstring &note);
void plot_set_fonts(HWND plot, HFONT font, HFONT bold);
// Pixels at the right of the title line that the legend leaves free (for a
// button there, a child of the plot window).
void plot_reserve_right(HWND plot, int pixels);
// The plot as it is drawn now, without its child windows: width x height
// pixels of red, green, blue, the top row first.
bool plot_picture(HWND plot, int *width, int *height, std::vector<uint8_t> *rgb);

} // namespace kobpanel

#endif
