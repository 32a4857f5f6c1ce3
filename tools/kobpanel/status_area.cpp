// The status bar and the state line (status_area.h).
#include "status_area.h"

#include <algorithm>

#include "ids.h"
#include "wide.h"

namespace kobpanel {

// Builds a status bar and, above it, a state line with a button, and works out where they go along
// the bottom of the parent window. create has to run first, because the other methods use its
// window handles. show_state and hide_state place nothing themselves: they set flags and send the
// parent WM_SIZE, and layout reads those flags to decide how much height the area takes. command
// runs the callback that show_state stored.
void status_area::create(const control_maker &make)
{
    bar_ = CreateWindowExW(0, STATUSCLASSNAMEW, L"", WS_CHILD | WS_VISIBLE | SBARS_SIZEGRIP, 0, 0, 0,
                           0, make.parent(), (HMENU)(INT_PTR)IDC_STATUS, make.instance(), NULL);
    SendMessageW(bar_, WM_SETFONT, (WPARAM)make.font().normal, FALSE);
    // Without an ellipsis: a long state wraps onto a second line.
    state_text_ = make.make(L"STATIC", "", SS_LEFT | SS_NOPREFIX, IDC_STATE_TEXT);
    SendMessageW(state_text_, WM_SETFONT, (WPARAM)make.font().bold, FALSE);
    state_button_ = make.button("", IDC_STATE_BUTTON);
    ShowWindow(state_text_, SW_HIDE);
    ShowWindow(state_button_, SW_HIDE);
}

void status_area::set(status_part part, const std::string &text)
{
    std::string t = one_line(text);
    // Compared after one_line, so an unchanged reading does not touch the bar.
    if (texts_[part] == t)
        return;
    texts_[part] = t;
    SendMessageW(bar_, SB_SETTEXTW, part, (LPARAM)widen(t).c_str());
    if (part == STATUS_LIVE)
        fit_parts();
}

// The live part as wide as its text, so that it is not cut, up to 55% of
// the bar; the last call's part takes the rest.
void status_area::fit_parts()
{
    // There is no width to share out until the first layout, which calls this again.
    if (!width_)
        return;
    int live = text_width(bar_, texts_[STATUS_LIVE]) + 36;
    live = std::min(std::max(live, 240), width_ * 55 / 100);
    // SB_SETPARTS takes right edges, -1 meaning the bar's end. A live text 300 wide in a bar of
    // 1000 gives 336, within 240..550, so the first part ends at 664.
    int parts[2] = {std::max(width_ - live, 100), -1};
    int now[2] = {0, 0};
    if (SendMessageW(bar_, SB_GETPARTS, 2, (LPARAM)now) != 2 || now[0] != parts[0])
        SendMessageW(bar_, SB_SETPARTS, 2, (LPARAM)parts);
}

void status_area::show_state(const std::string &text, const std::string &button, std::function<void()> on_press)
{
    set_text(state_text_, text);
    set_text(state_button_, button);
    on_press_ = std::move(on_press);
    state_shown_ = true;
    button_shown_ = !button.empty();
    ShowWindow(state_text_, SW_SHOW);
    ShowWindow(state_button_, button.empty() ? SW_HIDE : SW_SHOW);
    SendMessageW(GetParent(bar_), WM_SIZE, 0, 0);
}

void status_area::hide_state()
{
    if (!state_shown_)
        return;
    state_shown_ = false;
    on_press_ = nullptr;
    ShowWindow(state_text_, SW_HIDE);
    ShowWindow(state_button_, SW_HIDE);
    SendMessageW(GetParent(bar_), WM_SIZE, 0, 0);
}

int status_area::layout(int width, int height)
{
    width_ = width;
    // The bar moves and sizes itself on WM_SIZE, so this must come before its rectangle is read.
    SendMessageW(bar_, WM_SIZE, 0, 0);
    RECT sr;
    GetWindowRect(bar_, &sr);
    int top = height - (sr.bottom - sr.top);
    fit_parts();
    if (state_shown_) {
        const int M = 8, LINE = 18;
        bool button = button_shown_;
        int bw = button ? text_width(state_button_, text_of(state_button_)) + 24 : 0;
        int tw = std::max(width - 2 * M - (button ? bw + 8 : 0), 100);
        // Rounded up and kept within 1..3: a text 500 wide in 200 gives (500 + 199) / 200 = 3
        // lines.
        int lines = std::min(std::max((text_width(state_text_, text_of(state_text_)) + tw - 1) / tw, 1), 3);
        int h = std::max(lines * LINE, ROW_HEIGHT + 2) + 8;
        top -= h;
        place(state_text_, M, top + 4 + (lines == 1 ? 4 : 0), tw, lines * LINE);
        if (button)
            place(state_button_, width - M - bw, top + (h - ROW_HEIGHT - 2) / 2, bw, ROW_HEIGHT + 2);
    }
    return top;
}

bool status_area::command(int id, int code)
{
    if (id != IDC_STATE_BUTTON || code != BN_CLICKED)
        return false;
    // A copy: what it does may show another state, with another on_press.
    std::function<void()> press = on_press_;
    if (press)
        press();
    return true;
}

} // namespace kobpanel
