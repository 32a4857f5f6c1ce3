// The plot window (plot_view.h).
#include "plot_view.h"

#include <math.h>

#include <algorithm>

#include "win32/process.h"
#include "wide.h"

namespace kobpanel {

// Draws a plot_data with its title, legend, axes and traces in a window class of its own. Each
// window carries a plot_state, made at WM_CREATE and freed at WM_NCDESTROY, which the plot_
// functions fill and render() reads. Painting and plot_picture() both go through render(), so a
// saved picture is laid out like the screen. The class must be registered before a window of it is
// created, and the data given to plot_show() is only pointed at, so it must live as long as the
// window may draw it.
const wchar_t PLOT_CLASS[] = L"KOBPanelPlot";

namespace {

// data and the two fonts are borrowed: deleting this struct leaves them alone, and their owners
// must keep them valid while the window can paint.
struct plot_state {
    const plot_data *data = nullptr;
    std::wstring title;
    std::wstring note;
    HFONT font = NULL;
    HFONT bold = NULL;
    int reserved_right = 0;
};

const COLORREF SERIES_COLORS[] = {RGB(0, 92, 197), RGB(227, 108, 9), RGB(26, 150, 65), RGB(200, 30, 45),
                                  RGB(128, 60, 170), RGB(0, 150, 160)};

COLORREF color_of(size_t i)
{
    // The colours repeat after six, so series 6 (the seventh lane of a P6) has the colour of
    // series 0.
    return SERIES_COLORS[i % (sizeof SERIES_COLORS / sizeof SERIES_COLORS[0])];
}

// Null for messages that come before WM_CREATE and after WM_NCDESTROY, so callers check it before
// use.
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

// A trace that lies on another is drawn over it in long dashes, so that
// both colours show along the one line.
HPEN trace_pen(COLORREF color, int width, bool dashed)
{
    if (!dashed)
        return CreatePen(PS_SOLID, width, color);
    // A CreatePen dash style works only at width 1; a geometric pen with its own pattern keeps 7
    // pixels on, 7 off at greater widths. Flat caps keep the dashes from reaching into the gaps.
    LOGBRUSH lb = {BS_SOLID, color, 0};
    DWORD dashes[2] = {7, 7};
    return ExtCreatePen(PS_GEOMETRIC | PS_USERSTYLE | PS_ENDCAP_FLAT | PS_JOIN_MITER, width, &lb, 2, dashes);
}

// Draws the whole plot into dc, width x height pixels.
void render(HDC dc, int width, int height, const plot_state *st)
{
    RECT rc = {0, 0, width, height};
    FillRect(dc, &rc, (HBRUSH)GetStockObject(WHITE_BRUSH));
    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ normal_font = st && st->font ? (HGDIOBJ)st->font : GetStockObject(DEFAULT_GUI_FONT);
    HGDIOBJ old_font = SelectObject(dc, normal_font);
    TEXTMETRICW tm;
    GetTextMetricsW(dc, &tm);
    int line_h = tm.tmHeight;

    if (st && st->bold)
        SelectObject(dc, st->bold);
    SetTextColor(dc, RGB(40, 40, 40));
    draw_text(dc, 10, 6, st ? st->title : L"");
    SelectObject(dc, normal_font);

    const plot_data *d = st ? st->data : nullptr;
    bool any = d && !d->series().empty();
    // The clock is read once, so that the overlap test, the axes and the traces all use the same
    // window of time.
    double now = kob::now_ms();
    double window = d ? d->window_ms() : 30000;
    std::vector<int> hidden = d ? hidden_by(*d, now) : std::vector<int>();

    // The legend along the title line at the right; lanes name their
    // series on the axis instead.
    if (any && !d->lanes()) {
        int x = width - 12 - (st ? st->reserved_right : 0);
        // Laid out from the right edge leftwards, last series first, so the legend reads in series
        // order. With x at 788 and a name 60 wide, the text starts at 728, its line sample runs
        // from 704 to 722 and the next entry ends at 688.
        for (size_t i = d->series().size(); i-- > 0;) {
            std::string label = d->series()[i].name;
            if (hidden[i] >= 0)
                label += " (on " + d->series()[hidden[i]].name + ")";
            std::wstring name = widen(label);
            SIZE z = text_size(dc, name);
            x -= z.cx;
            SetTextColor(dc, RGB(40, 40, 40));
            draw_text(dc, x, 6, name);
            x -= 6 + 18;
            int y = 6 + line_h / 2;
            if (hidden[i] >= 0) {
                // The other series' colour goes down solid first and shows through the gaps of the
                // dashes drawn over it.
                HPEN under = CreatePen(PS_SOLID, 3, color_of(hidden[i]));
                HGDIOBJ old = SelectObject(dc, under);
                MoveToEx(dc, x, y, NULL);
                LineTo(dc, x + 18, y);
                SelectObject(dc, old);
                DeleteObject(under);
            }
            HPEN pen = trace_pen(color_of(i), 3, hidden[i] >= 0);
            HGDIOBJ old = SelectObject(dc, pen);
            MoveToEx(dc, x, y, NULL);
            LineTo(dc, x + 18, y);
            SelectObject(dc, old);
            DeleteObject(pen);
            x -= 16;
        }
    }

    axis va = d ? value_axis(*d, now) : axis();
    axis ta = time_axis(window);
    auto label_of = [&](size_t i) {
        return widen(i < va.labels.size() ? va.labels[i] : tick_label(va.ticks[i], va.step));
    };
    // The widest label sets the left margin, so it must be measured before the plot area is known.
    int label_w = 0;
    for (size_t i = 0; i < va.ticks.size(); i++)
        label_w = std::max<int>(label_w, text_size(dc, label_of(i)).cx);
    // With a line height of 16, labels 30 wide and a window of 800 x 400, the area runs from 48 to
    // 786 across and from 32 to 374 down.
    plot_rect pr{10 + label_w + 8, 6 + line_h + 10, width - 14, height - line_h - 10};
    // Too small for a chart: the title and legend stay. No pen has been made yet, so only the font
    // needs putting back.
    if (pr.right - pr.left < 40 || pr.bottom - pr.top < 30) {
        SelectObject(dc, old_font);
        return;
    }

    // Grid and axes.
    HPEN grid = CreatePen(PS_SOLID, 1, RGB(228, 228, 228));
    HPEN frame = CreatePen(PS_SOLID, 1, RGB(160, 160, 160));
    HGDIOBJ old_pen = SelectObject(dc, grid);
    SetTextColor(dc, RGB(90, 90, 90));
    for (size_t i = 0; i < va.ticks.size(); i++) {
        int y = y_of(va.ticks[i], va, pr);
        MoveToEx(dc, pr.left, y, NULL);
        LineTo(dc, pr.right, y);
        std::wstring label = label_of(i);
        SIZE z = text_size(dc, label);
        if (d && d->lanes())
            SetTextColor(dc, color_of(i));
        draw_text(dc, pr.left - 6 - z.cx, y - z.cy / 2, label);
    }
    SetTextColor(dc, RGB(90, 90, 90));
    for (double t : ta.ticks) {
        // Ticks are seconds relative to now: -10 becomes now - 10000 ms.
        int x = x_of(now + t * 1000, now, window, pr);
        MoveToEx(dc, x, pr.top, NULL);
        LineTo(dc, x, pr.bottom);
        std::wstring label = widen(time_label(t));
        SIZE z = text_size(dc, label);
        // Centred under its tick, but pushed left where it would run past the window's right edge.
        int lx = x - z.cx / 2;
        if (lx + z.cx > width - 2)
            lx = width - 2 - z.cx;
        draw_text(dc, lx, pr.bottom + 4, label);
    }
    SelectObject(dc, frame);
    // Without the null brush Rectangle would fill the area and wipe out the grid. It stays
    // selected, so the dots below are outlines too.
    SelectObject(dc, GetStockObject(NULL_BRUSH));
    Rectangle(dc, pr.left, pr.top, pr.right, pr.bottom);

    // The lines, clipped to the plot area.
    if (any) {
        // Pens are wider than one pixel, so a trace near the edge could otherwise spill onto the
        // labels.
        HRGN clip = CreateRectRgn(pr.left, pr.top, pr.right, pr.bottom);
        SelectClipRgn(dc, clip);
        for (size_t i = 0; i < d->series().size(); i++) {
            // hidden_by() names an earlier series, so the solid trace underneath has already been
            // drawn when the dashes go over it.
            HPEN pen = trace_pen(color_of(i), 2, hidden[i] >= 0);
            SelectObject(dc, pen);
            for (const std::vector<pixel> &run :
                 polylines(d->series()[i], now, window, va, pr, series_offset(*d, i), d->lanes())) {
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
            // A pen must not be deleted while it is selected, so the frame pen takes its place
            // first.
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
    // Takes the frame pen out of the dc, so that both pens can be deleted.
    SelectObject(dc, old_pen);
    DeleteObject(grid);
    DeleteObject(frame);
    SelectObject(dc, old_font);
}

void paint(HWND w, HDC target)
{
    RECT rc;
    GetClientRect(w, &rc);
    if (rc.right <= 0 || rc.bottom <= 0)
        return;
    // Double-buffered: drawn aside, then copied in one go.
    HDC dc = CreateCompatibleDC(target);
    // Made from target, not from dc: a new memory dc holds a monochrome bitmap, and one compatible
    // with it would have no colours.
    HBITMAP bmp = CreateCompatibleBitmap(target, rc.right, rc.bottom);
    HGDIOBJ old_bmp = SelectObject(dc, bmp);
    render(dc, rc.right, rc.bottom, state_of(w));
    BitBlt(target, 0, 0, rc.right, rc.bottom, dc, 0, 0, SRCCOPY);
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
    // The last message a window gets, so no later one needs the state; clearing the pointer makes
    // state_of() return null from here on.
    case WM_NCDESTROY:
        delete state_of(w);
        SetWindowLongPtrW(w, GWLP_USERDATA, 0);
        return 0;
    case WM_ERASEBKGND:
        // Claims the background is erased, since paint() covers the whole client area; erasing
        // first would flicker.
        return 1;
    case WM_SIZE:
        // The scales depend on the size, so everything is redrawn, not just the newly uncovered
        // strip.
        InvalidateRect(w, NULL, FALSE);
        return 0;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(w, &ps);
        paint(w, dc);
        EndPaint(w, &ps);
        return 0;
    }
    case WM_COMMAND:
    case WM_NOTIFY:
        // A button on the plot belongs to the page the plot is on.
        return SendMessageW(GetParent(w), msg, wp, lp);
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
    // False also when the class is already registered in this process.
    return RegisterClassW(&wc) != 0;
}

void plot_show(HWND plot, const plot_data *data, const std::wstring &title, const std::wstring &note)
{
    plot_state *st = state_of(plot);
    if (!st)
        return;
    st->data = data;
    st->title = title;
    st->note = note;
    std::wstring text = title + L": " + widen(data ? plot_summary(*data, kob::now_ms()) : "no readings");
    // The length leaves out the terminating null, so the buffer has one more character and is cut
    // back before comparing. The text is set only when it differs, so repeated calls with the same
    // words raise no change of text.
    int n = GetWindowTextLengthW(plot);
    std::wstring old(n + 1, L'\0');
    GetWindowTextW(plot, &old[0], n + 1);
    old.resize(n);
    if (old != text)
        SetWindowTextW(plot, text.c_str());
    // Repaints even when the words are the same, because the traces move left as time passes.
    InvalidateRect(plot, NULL, FALSE);
}

// Takes effect at the next paint; it does not ask for one itself.
void plot_set_fonts(HWND plot, HFONT font, HFONT bold)
{
    plot_state *st = state_of(plot);
    if (st) {
        st->font = font;
        st->bold = bold;
    }
}

void plot_reserve_right(HWND plot, int pixels)
{
    plot_state *st = state_of(plot);
    if (st)
        st->reserved_right = pixels;
}

// On failure the three outputs are left as they were.
bool plot_picture(HWND plot, int *width, int *height, std::vector<uint8_t> *rgb)
{
    RECT rc;
    GetClientRect(plot, &rc);
    int w = rc.right, h = rc.bottom;
    if (w <= 0 || h <= 0)
        return false;
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;     // top row first
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 24;
    bi.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HDC screen = GetDC(plot);
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, NULL, 0);
    ReleaseDC(plot, screen);
    if (!dib || !bits)
        return false;
    HDC dc = CreateCompatibleDC(NULL);
    HGDIOBJ old = SelectObject(dc, dib);
    render(dc, w, h, state_of(plot));
    // GDI may hold drawing calls back in a batch; they must be finished before the bits are read
    // directly from memory.
    GdiFlush();
    // DIB rows are blue, green, red, padded to four bytes.
    size_t stride = ((size_t)w * 3 + 3) & ~(size_t)3;
    const uint8_t *p = (const uint8_t *)bits;
    rgb->clear();
    rgb->reserve((size_t)w * h * 3);
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            const uint8_t *px = p + (size_t)y * stride + (size_t)x * 3;
            rgb->push_back(px[2]);
            rgb->push_back(px[1]);
            rgb->push_back(px[0]);
        }
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(dib);
    *width = w;
    *height = h;
    return true;
}

} // namespace kobpanel
