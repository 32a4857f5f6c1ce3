// The plot window (plot_view.h).
#include "plot_view.h"

#include <math.h>

#include <algorithm>

#include "win32/process.h"

namespace kobpanel {

const wchar_t PLOT_CLASS[] = L"KOBPanelPlot";

namespace {

struct plot_state {
    const plot_data *data = nullptr;
    std::wstring title;
    std::wstring note;
    HFONT font = NULL;
    HFONT bold = NULL;
};

const COLORREF SERIES_COLORS[] = {RGB(0, 92, 197), RGB(227, 108, 9), RGB(26, 150, 65), RGB(200, 30, 45),
                                  RGB(128, 60, 170), RGB(0, 150, 160)};

std::wstring wide(const std::string &s)
{
    return std::wstring(s.begin(), s.end());
}

plot_state *state_of(HWND w)
{
    return (plot_state *)GetWindowLongPtrW(w, GWLP_USERDATA);
}

SIZE text_size(HDC dc, const std::wstring &s)
{
    SIZE z = {0, 0};
    GetTextExtentPoint32W(dc, s.c_str(), (int)s.size(), &z);
    return z;
}

void draw_text(HDC dc, int x, int y, const std::wstring &s)
{
    TextOutW(dc, x, y, s.c_str(), (int)s.size());
}

void paint(HWND w, HDC target)
{
    plot_state *st = state_of(w);
    RECT rc;
    GetClientRect(w, &rc);
    int width = rc.right, height = rc.bottom;
    if (width <= 0 || height <= 0)
        return;
    HDC dc = CreateCompatibleDC(target);
    HBITMAP bmp = CreateCompatibleBitmap(target, width, height);
    HGDIOBJ old_bmp = SelectObject(dc, bmp);
    HBRUSH white = (HBRUSH)GetStockObject(WHITE_BRUSH);
    FillRect(dc, &rc, white);
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ old_font = SelectObject(dc, st && st->font ? st->font : GetStockObject(DEFAULT_GUI_FONT));
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    int line_h = tm.tmHeight;

    // Title, and the legend along the same line at the right.
    if (st && st->bold)
        SelectObject(dc, st->bold);
    SetTextColor(dc, RGB(40, 40, 40));
    draw_text(dc, 10, 6, st ? st->title : L"");
    SelectObject(dc, st && st->font ? st->font : GetStockObject(DEFAULT_GUI_FONT));

    const plot_data *d = st ? st->data : nullptr;
    bool any = d && !d->series().empty();
    double now = kob::now_ms();
    double window = d ? d->window_ms() : 30000;
    if (any) {
        int x = width - 12;
        for (size_t i = d->series().size(); i-- > 0;) {
            std::wstring name = wide(d->series()[i].name);
            SIZE z = text_size(dc, name);
            x -= z.cx;
            SetTextColor(dc, RGB(40, 40, 40));
            draw_text(dc, x, 6, name);
            x -= 6 + 18;
            HPEN pen = CreatePen(PS_SOLID, 3, SERIES_COLORS[i % 6]);
            HGDIOBJ old = SelectObject(dc, pen);
            MoveToEx(dc, x, 6 + line_h / 2, NULL);
            LineTo(dc, x + 18, 6 + line_h / 2);
            SelectObject(dc, old);
            DeleteObject(pen);
            x -= 16;
        }
    }

    axis va = d ? value_axis(*d, now) : axis();
    axis ta = time_axis(window);
    int label_w = 0;
    for (double t : va.ticks)
        label_w = std::max<int>(label_w, text_size(dc, wide(tick_label(t, va.step))).cx);
    plot_rect pr{10 + label_w + 8, 6 + line_h + 10, width - 14, height - line_h - 10};
    if (pr.right - pr.left < 40 || pr.bottom - pr.top < 30) {
        SelectObject(dc, old_font);
        BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
        SelectObject(dc, old_bmp);
        DeleteObject(bmp);
        DeleteDC(dc);
        return;
    }

    // Grid and axes.
    HPEN grid = CreatePen(PS_SOLID, 1, RGB(228, 228, 228));
    HPEN frame = CreatePen(PS_SOLID, 1, RGB(160, 160, 160));
    HGDIOBJ old_pen = SelectObject(dc, grid);
    SetTextColor(dc, RGB(90, 90, 90));
    for (double v : va.ticks) {
        int y = y_of(v, va, pr);
        MoveToEx(dc, pr.left, y, NULL);
        LineTo(dc, pr.right, y);
        std::wstring label = wide(tick_label(v, va.step));
        SIZE z = text_size(dc, label);
        draw_text(dc, pr.left - 6 - z.cx, y - z.cy / 2, label);
    }
    for (double t : ta.ticks) {
        int x = x_of(now + t * 1000, now, window, pr);
        MoveToEx(dc, x, pr.top, NULL);
        LineTo(dc, x, pr.bottom);
        std::wstring label = wide(time_label(t));
        SIZE z = text_size(dc, label);
        int lx = x - z.cx / 2;
        if (lx + z.cx > width - 2)
            lx = width - 2 - z.cx;
        draw_text(dc, lx, pr.bottom + 4, label);
    }
    SelectObject(dc, frame);
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, pr.left, pr.top, pr.right, pr.bottom);

    // The lines, clipped to the plot area.
    if (any) {
        HRGN clip = CreateRectRgn(pr.left, pr.top, pr.right, pr.bottom);
        SelectClipRgn(dc, clip);
        for (size_t i = 0; i < d->series().size(); i++) {
            HPEN pen = CreatePen(PS_SOLID, 2, SERIES_COLORS[i % 6]);
            SelectObject(dc, pen);
            for (const std::vector<pixel> &run : polylines(d->series()[i], now, window, va, pr)) {
                if (run.size() == 1) {
                    // A single reading between gaps: a dot.
                    Ellipse(dc, run[0].x - 2, run[0].y - 2, run[0].x + 3, run[0].y + 3);
                    continue;
                }
                std::vector<POINT> pts(run.size());
                for (size_t k = 0; k < run.size(); k++)
                    pts[k] = POINT{run[k].x, run[k].y};
                Polyline(dc, pts.data(), (int)pts.size());
            }
            SelectObject(dc, frame);
            DeleteObject(pen);
        }
        SelectClipRgn(dc, NULL);
        DeleteObject(clip);
    } else if (st && !st->note.empty()) {
        SetTextColor(dc, RGB(110, 110, 110));
        RECT nr = {pr.left, pr.top, pr.right, pr.bottom};
        DrawTextW(dc, st->note.c_str(), -1, &nr, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    SelectObject(dc, old_pen);
    DeleteObject(grid);
    DeleteObject(frame);
    SelectObject(dc, old_font);

    BitBlt(target, 0, 0, width, height, dc, 0, 0, SRCCOPY);
    SelectObject(dc, old_bmp);
    DeleteObject(bmp);
    DeleteDC(dc);
}

LRESULT CALLBACK plot_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_CREATE:
        SetWindowLongPtrW(w, GWLP_USERDATA, (LONG_PTR) new plot_state);
        return 0;
    case WM_NCDESTROY:
        delete state_of(w);
        SetWindowLongPtrW(w, GWLP_USERDATA, 0);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SIZE:
        InvalidateRect(w, NULL, FALSE);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        paint(w, dc);
        EndPaint(w, &ps);
        return 0;
    }
    }
    return DefWindowProcW(w, msg, wp, lp);
}

} // namespace

bool register_plot_class(HINSTANCE instance)
{
    WNDCLASSW wc = {};
    wc.lpfnWndProc = plot_proc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursor(NULL, IDC_ARROW);
    wc.lpszClassName = PLOT_CLASS;
    return RegisterClassW(&wc) != 0;
}

void plot_show(HWND plot, const plot_data *data, const std::wstring &title, const std::wstring &note)
{
    plot_state *st = state_of(plot);
    if (!st)
        return;
    st->data = data;
    if (st->title != title || st->note != note) {
        st->title = title;
        st->note = note;
        SetWindowTextW(plot, title.c_str());
    }
    InvalidateRect(plot, NULL, FALSE);
}

void plot_set_fonts(HWND plot, HFONT font, HFONT bold)
{
    plot_state *st = state_of(plot);
    if (st) {
        st->font = font;
        st->bold = bold;
    }
}

} // namespace kobpanel
