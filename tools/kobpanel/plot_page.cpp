// The Plot page (plot_page.h).
#include "plot_page.h"

#include "ids.h"
#include "plot_view.h"
#include "png.h"
#include "win32/process.h"
#include "wide.h"

namespace kobpanel {

// Keeps one history per device and shows the selected one in a plot window that fills the page.
// Readings go into the history of their own address and family, shown or not, and add() draws
// nothing: the picture moves on with tick(), a selection or the page being shown, all through
// refresh(). create() has to run first, since the other steps use the windows it makes.
void plot_page::create(panel_host *host, const control_maker &main, HWND tabs_parent)
{
    host_ = host;
    window_ = make_page_window(main.instance(), tabs_parent, IDC_PAGE_PLOT, this, false);
    plot_ = CreateWindowExW(WS_EX_CLIENTEDGE, PLOT_CLASS, L"", WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 10, 10,
                            window_, (HMENU)(INT_PTR)IDC_PLOT, main.instance(), NULL);
    plot_set_fonts(plot_, main.font().normal, main.font().bold);
    // The button sits on the plot's title line, at its right end.
    control_maker on_plot(main.instance(), plot_, main.font());
    save_ = on_plot.button("Save as PNG\xe2\x80\xa6", IDC_PLOT_SAVE);
    refresh();
}

void plot_page::layout(int width, int height)
{
    place(plot_, 0, 0, width, height);
    RECT r;
    GetClientRect(plot_, &r);
    int bw = text_width(save_, text_of(save_)) + 24;
    place(save_, r.right - 8 - bw, 3, bw, ROW_HEIGHT);
    // The legend ends 16 pixels left of the button: in a plot 800 wide with a button of 100, the
    // button covers 692 to 792 and the legend stops at 800 - 12 - 112 = 676.
    plot_reserve_right(plot_, bw + 12);
}

void plot_page::command(int id, int code)
{
    if (id == IDC_PLOT_SAVE && code == BN_CLICKED)
        save();
}

void plot_page::select(int32_t address, int32_t family)
{
    // Selecting the same device again must not reach leave(), which would break a line that is
    // still being read.
    if (address == address_ && family == family_)
        return;
    if (address_)
        histories_.leave(address_, family_, kob::now_ms());
    address_ = address;
    family_ = family;
    refresh();
}

void plot_page::add(const values_done &d)
{
    const device_report &r = d.r;
    plot_data &h = histories_.of(r.address, r.family);
    plot_sample samples = plot_samples(r);
    // Only a stopped reading without values makes a gap; an empty one that was not stopped adds no
    // point, so the line runs on across it.
    if (samples.empty() && r.stopped)
        h.add_gap(d.t_ms);
    else
        h.add(d.t_ms, samples);
}

void plot_page::tick()
{
    // Hidden histories are pruned too, or they would grow while another page or device shows.
    histories_.prune(kob::now_ms());
    if (IsWindowVisible(window_))
        refresh();
}

void plot_page::refresh()
{
    if (!address_) {
        // An empty plot_data gives the plot something valid to point at, and having no series it
        // makes the note appear.
        plot_show(plot_, &none_, L"Positions", L"Select a device to plot its positions");
        return;
    }
    plot_data &d = histories_.of(address_, family_);
    d.prune(kob::now_ms());
    std::string device = family_text(family_) + " at address " + std::to_string(address_);
    std::string seconds = std::to_string((int)(d.window_ms() / 1000));
    std::string title, note = "Waiting for the first reading\xe2\x80\xa6";
    if (plots_input_bits(family_)) {
        title = "Input bits of " + device + ", last " + seconds + " s";
    } else {
        title = "Positions of " + device + ", last " + seconds + " s";
        if (kob::family_positions(family_) == 0)
            note = "The " + device + " has no positions";
    }
    plot_show(plot_, &d, widen(title), widen(note));
}

void plot_page::save()
{
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    // The picture is taken before the dialog opens, so the file shows the plot as it was at the
    // click.
    if (!plot_picture(plot_, &w, &h, &rgb)) {
        host_->set_status(STATUS_CALL, "Save as PNG: the plot has no picture to save");
        return;
    }
    std::string path;
    if (!ask_save_path(GetAncestor(window_, GA_ROOT), L"PNG pictures (*.png)\0*.png\0All files\0*.*\0", L"png",
                       "kobpanel-plot-" + file_stamp() + ".png", &path))
        return;
    std::vector<uint8_t> png = png_encode(w, h, rgb);
    std::string error;
    if (!write_file(path, png.data(), png.size(), &error)) {
        host_->set_status(STATUS_CALL, "Save as PNG: " + error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    host_->set_status(STATUS_CALL, "Saved the plot (" + std::to_string(w) + "x" + std::to_string(h) + ") to " + path);
}

} // namespace kobpanel
