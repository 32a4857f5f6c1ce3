// The plot window: draws a plot_data (plot.h) with GDI, double-buffered.
#ifndef KOBPANEL_PLOT_VIEW_H
#define KOBPANEL_PLOT_VIEW_H

#include <windows.h>

#include <string>

#include "plot.h"

namespace kobpanel {

extern const wchar_t PLOT_CLASS[];

bool register_plot_class(HINSTANCE instance);
// What the window shows: data (kept by the caller), a title, and a note
// shown when there is nothing to draw. Repaints.
void plot_show(HWND plot, const plot_data *data, const std::wstring &title, const std::wstring &note);
void plot_set_fonts(HWND plot, HFONT font, HFONT bold);

} // namespace kobpanel

#endif
