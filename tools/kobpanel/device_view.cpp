// The device view (device_view.h).
#include "device_view.h"

#include <algorithm>

#include "ids.h"
#include "wide.h"

namespace kobpanel {

namespace {

// Shows the devices found on the bus and, for the selected one, its values, the fields that set
// them and its action buttons. Commands leave through host_ as queued scans and calls; their
// results come back in on_scan, on_values and on_call, which update the view. A change of device
// goes through select, which raises generation_ so that on_values can drop values read for the
// selection before. Fields and buttons are rebuilt for each family, with ids that encode row and
// channel. A refused setting is noted in refill_ until the next full settings pass corrects its
// field.
const int M = 8, G = 6;
const int SETTER_LABEL = 96, SETTER_EDIT = 110, SETTER_BUTTON = 44;

// Packs row and channel into one number, used as the offset of control ids and as the tag of a
// queued call: row 2, channel 3 is 11, and 11 / 4 and 11 % 4 give them back. It needs channels 0
// to 3, and rows below 25 to stay within the 100 ids that command accepts.
int setter_tag(int row, int channel)
{
    return row * 4 + channel;
}

} // namespace

void device_view::create(panel_host *host, const control_maker &main)
{
    host_ = host;
    fonts_ = main.font();
    instance_ = main.instance();
    // The page window comes first as the parent of the rest. setters_ below is a second page
    // window with the same owner, so a click on a Set button inside it also reaches this object's
    // command.
    window_ = make_page_window(instance_, main.parent(), IDC_DEVICE_VIEW, this, true);
    control_maker make(instance_, window_, fonts_);
    scan_ = make.button("&Scan", IDC_SCAN);
    summary_text_ = "Scanning the bus\xe2\x80\xa6";
    summary_ = make.label(summary_text_, IDC_SUMMARY);
    devices_ = make.list(IDC_DEVICES);
    std::vector<std::pair<std::string, int>> columns;
    for (const std::string &c : device_columns())
        columns.push_back({c, 60});
    lv_set_columns(devices_, columns);
    title_ = make.label("No device selected", IDC_VALUES_TITLE);
    SendMessageW(title_, WM_SETFONT, (WPARAM)fonts_.bold, FALSE);
    values_ = make.list(IDC_VALUES);
    setters_ = make_page_window(instance_, window_, IDC_SETTERS, this, true);
    // Last, because selecting fills and lays out the windows made above and reports to host_.
    select_none();
}

int device_view::height_for(int client_height)
{
    // Room for an NQ7's values and fields, the most any device has, so that
    // the layout stays put from one device to the next.
    int rows_top = M + 26 + G;
    // 42 percent of what is left below the scan row, kept between 300 and 420. A client height of
    // 900 leaves 900 - 40 - 8 = 852, of which 42 percent is 357, so the view gets 397.
    return rows_top + std::min(std::max((client_height - rows_top - M) * 42 / 100, 300), 420);
}

void device_view::layout(int W, int H)
{
    place(scan_, M, M, 84, 26);
    place(summary_, M + 84 + 12, M + 6, W - 2 * M - 96, 18);
    int y = M + 26 + G;
    int top_h = H - y;
    // The list takes 42 percent of the width, kept between 412 and 560: W = 1200 gives 1178 * 42 /
    // 100 = 494, while W = 1000 gives 410, raised to 412.
    int lw = std::min(std::max((W - 2 * M - G) * 42 / 100, 412), 560);
    place(devices_, M, y, lw, top_h);
    lv_fit_columns(devices_, device_columns(), devices_cache_);

    int rx = M + lw + G + 4, rw = W - M - rx;
    place(title_, rx, y + 2, rw, 18);
    // Only measures: the height of the fields decides what remains for the values. The second
    // call, after setters_ has its size, moves the controls.
    int sh = layout_setters(rw, false);
    int vy = y + 22;
    int vh = std::max(top_h - 22 - sh - G, 60);
    place(values_, rx, vy, rw, vh);
    place(setters_, rx, vy + vh + G, rw, sh);
    layout_setters(rw, true);
    // Value columns: the name, then the values sharing the rest.
    RECT lr;
    GetClientRect(values_, &lr);
    int n = lv_columns(values_);
    if (n > 1) {
        // With several value columns the name gets less room. A list 500 wide with 5 columns gives
        // the name 110 and each value (500 - 110) / 4 = 97; below 50 a value column does not
        // shrink.
        int first = n > 2 ? 110 : 140;
        SendMessageW(values_, LVM_SETCOLUMNWIDTH, 0, first);
        for (int i = 1; i < n; i++)
            SendMessageW(values_, LVM_SETCOLUMNWIDTH, i, std::max<int>((lr.right - first) / (n - 1), 50));
    }
}

// Lays out the Set fields within width (when apply); returns their height.
// Device-wide values: a row each of label, field and Set. An NQ7's channel
// values: a row each with a field and Set per channel under the channels'
// headers. Then the action buttons, as many to a line as fit.
int device_view::layout_setters(int width, bool apply)
{
    const std::vector<setter> &setters = family_setters(family_);
    int y = 0;
    bool any_channel = false;
    // Device-wide setters are placed in this pass and the per-channel ones only noted, so the
    // channel block comes below them whatever order the family lists them in.
    for (const setter_cell &c : setter_cells_) {
        if (setters[c.row].per_channel) {
            any_channel = true;
            continue;
        }
        if (apply)
            place_row(0, y, width,
                      {{setter_labels_[c.row], fixed(SETTER_LABEL - G)},
                       {c.edit, fixed(SETTER_EDIT)},
                       {c.button, fixed(SETTER_BUTTON)}});
        y += ROW_HEIGHT + 4;
    }
    if (any_channel) {
        // label | edit Set | edit Set | edit Set | edit Set, a wider gap
        // between the channels than between a field and its button.
        std::vector<cell> cells = {fixed(SETTER_LABEL - 4 - 4)};
        // Channels after the first start with an empty cell, so the label is span 0, channel 0 has
        // spans 1 and 2, and channel 1 has its gap at 3, its field at 4 and its button at 5. The
        // factors of 3 below rest on that. The empty cell has a gap of 4 on both sides, which puts
        // 8 between channels.
        for (int ch = 0; ch < KOB_NQ7_CHANNELS; ch++) {
            if (ch)
                cells.push_back(fixed(0));
            cells.push_back(growing(40));
            cells.push_back(fixed(SETTER_BUTTON));
        }
        std::vector<span> spans = lay_row(0, width - 4, cells, 4);
        auto edit_span = [&](int ch) { return spans[1 + ch * 3]; };
        auto button_span = [&](int ch) { return spans[2 + ch * 3]; };
        if (apply)
            for (int ch = 0; ch < (int)channel_heads_.size(); ch++)
                place(channel_heads_[ch], edit_span(ch).x, y, edit_span(ch).width, 16);
        y += 17;
        int last_row = -1;
        for (const setter_cell &c : setter_cells_) {
            if (!setters[c.row].per_channel)
                continue;
            // build_setters stores a row's channels one after another, so a new row number means a
            // new line. Cells in another order would break the placing.
            if (last_row >= 0 && c.row != last_row)
                y += ROW_HEIGHT + 4;
            last_row = c.row;
            if (apply) {
                place(setter_labels_[c.row], 0, y + 4, SETTER_LABEL - G, 18);
                place(c.edit, edit_span(c.channel).x, y, edit_span(c.channel).width, ROW_HEIGHT);
                place(c.button, button_span(c.channel).x, y, button_span(c.channel).width, ROW_HEIGHT);
            }
        }
        y += ROW_HEIGHT + 4;
    }
    if (!action_buttons_.empty()) {
        y += 2;
        const std::vector<action> &actions = family_actions(family_);
        std::vector<int> widths;
        for (size_t i = 0; i < action_buttons_.size(); i++)
            widths.push_back(text_width(action_buttons_[i], actions[i].label) + 22);
        // Needed for measuring too, since the number of lines the buttons wrap to sets the height.
        // Button i and actions[i] belong together, as build_setters makes them in that order.
        flow_result f = lay_flow(0, width, widths, G);
        for (size_t i = 0; i < action_buttons_.size() && apply; i++)
            place(action_buttons_[i], f.spans[i].x, y + f.line[i] * (ROW_HEIGHT + 4), f.spans[i].width,
                  ROW_HEIGHT + 1);
        y += f.lines * (ROW_HEIGHT + 4);
    }
    return y;
}

// ---- Commands -------------------------------------------------------------

void device_view::command(int id, int code)
{
    // Edit fields report changes and focus here as well, so all but clicks are dropped first. The
    // id ranges below have to match those that build_setters hands out.
    if (code != BN_CLICKED)
        return;
    if (id == IDC_SCAN)
        host_->queue_scan();
    else if (id >= IDC_SET_BUTTON && id < IDC_SET_BUTTON + 100)
        on_set((id - IDC_SET_BUTTON) / 4, (id - IDC_SET_BUTTON) % 4);
    else if (id >= IDC_ACTION && id < IDC_ACTION + 50)
        on_action(id - IDC_ACTION);
}

bool device_view::notify(NMHDR *n, LRESULT *result)
{
    if (n->idFrom == IDC_VALUES && n->code == NM_CUSTOMDRAW) {
        *result = draw_value((NMLVCUSTOMDRAW *)n);
        return true;
    }
    if (n->idFrom != IDC_DEVICES)
        return false;
    if (n->code == NM_CUSTOMDRAW) {
        // lv_custom_draw colours a selected row, so the grey below goes only to rows not selected;
        // otherwise it would replace the highlight's text colour.
        NMLVCUSTOMDRAW *d = (NMLVCUSTOMDRAW *)n;
        *result = lv_custom_draw(d);
        // What the last scan found, while the server does not answer: grey.
        if (bus_stale_ && d->nmcd.dwDrawStage == CDDS_ITEMPREPAINT &&
            !(SendMessageW(devices_, LVM_GETITEMSTATE, d->nmcd.dwItemSpec, LVIS_SELECTED) & LVIS_SELECTED))
            d->clrText = GetSysColor(COLOR_GRAYTEXT);
        return true;
    }
    if (n->code == LVN_ITEMCHANGED) {
        NMLISTVIEW *v = (NMLISTVIEW *)n;
        // The list also reports focus changes and rows losing their selection. Only the step from
        // not selected to selected counts, whether a click or lv_select caused it.
        if ((v->uNewState & LVIS_SELECTED) && !(v->uOldState & LVIS_SELECTED))
            select_row(v->iItem);
        return true;
    }
    return false;
}

int device_view::default_button(int id) const
{
    // A field and its Set button have the same offset from their base ids, so the button is found
    // by arithmetic. 0 says that this view has no default button for the id.
    if (id >= IDC_SET_EDIT && id < IDC_SET_EDIT + 100)
        return IDC_SET_BUTTON + (id - IDC_SET_EDIT);
    return 0;
}

HWND device_view::setter_edit(int row, int channel) const
{
    for (const setter_cell &c : setter_cells_)
        if (c.row == row && c.channel == channel)
            return c.edit;
    // NULL tells the callers that the present fields have no such row and channel, as when a tag
    // outlives the device it was made for.
    return NULL;
}

void device_view::on_set(int row, int channel)
{
    const std::vector<setter> &setters = family_setters(family_);
    HWND edit = setter_edit(row, channel);
    if (row < 0 || row >= (int)setters.size() || !address_ || !edit)
        return;
    call c;
    std::string error;
    if (!make_set_call(setters[row], address_, channel, text_of(edit), &c, &error)) {
        // A typo stays for the user to mend.
        host_->set_status(STATUS_CALL, error);
        MessageBeep(MB_ICONWARNING);
        SetFocus(edit);
        return;
    }
    // Removes the "refused" cue that an earlier attempt may have left, before the new call goes
    // out.
    SendMessageW(edit, EM_SETCUEBANNER, TRUE, (LPARAM)L"");
    // The tag travels with the call and comes back in on_call, where refused finds the field by
    // it.
    host_->queue_call(c, FOR_SET, setter_tag(row, channel));
}

void device_view::on_action(int index)
{
    const std::vector<action> &actions = family_actions(family_);
    if (index < 0 || index >= (int)actions.size() || !address_)
        return;
    host_->queue_call(make_action_call(actions[index], address_), FOR_ACTION);
}

void device_view::on_call(const call_done &d)
{
    host_->log_calls({d.o}, false);
    host_->set_status(STATUS_CALL, status_line(d.o));
    if (d.purpose == FOR_SET && failed(d.o))
        refused(d.tag, d.o);
    // Asked for after success and failure alike, so the view shows what the device holds now. It
    // comes after refused, whose entry in refill_ the pass then serves.
    host_->trigger(JOB_POLL_SETTINGS);
}

// A value the server did not take does not stay in its field as if it had:
// a setting's field shows the device's value again (at once, and as read
// next); a field without a reading to show (a position, a P6's outputs)
// empties and says that its value was refused.
void device_view::refused(int tag, const outcome &o)
{
    int row = tag / 4, channel = tag % 4;
    const std::vector<setter> &setters = family_setters(family_);
    HWND edit = setter_edit(row, channel);
    // The field is still there: the same device, not another selected since.
    if (!edit || row >= (int)setters.size() || !is_call_of(o, setters[row].export_name) || o.c.values[0] != address_)
        return;
    const setter &s = setters[row];
    // Channel -1 looks up a device-wide value. A setter with an empty reading name has nothing to
    // look up and goes on to the emptied field below.
    const value_cell *v = *s.reading ? find_value(values_shown_, s.reading, s.per_channel ? channel : -1) : nullptr;
    if (v && !v->live) {
        set_text(edit, std::to_string(v->value));
        // The value just shown may be older than the refused call, so the tag is kept and
        // on_values writes the field again from the next settings pass.
        refill_.insert(tag);
        return;
    }
    // The cue is visible only in an empty field, so the text has to go first. A status of -3 then
    // reads "refused (-3)".
    set_text(edit, "");
    std::wstring cue = L"refused (" + widen(std::to_string(o.status)) + L")";
    SendMessageW(edit, EM_SETCUEBANNER, TRUE, (LPARAM)cue.c_str());
}

// ---- Results ----------------------------------------------------------------

void device_view::scan_started()
{
    // Disabled until on_scan or scan_refused enables it again, so one of them has to follow each
    // start.
    EnableWindow(scan_, FALSE);
    summary_text_ = "Scanning the bus\xe2\x80\xa6";
    show_summary();
}

void device_view::scan_refused()
{
    EnableWindow(scan_, TRUE);
}

void device_view::on_scan(const scan_result &r)
{
    EnableWindow(scan_, TRUE);
    host_->log_calls(r.calls, false);
    const std::string summary = scan_summary(r);
    summary_text_ = summary;
    show_summary();
    // The loop goes through to the end, so the last failure is the one reported. GetAllDeviceInfo
    // answering RESULT_NO_DEVICE is taken as a result and not as a failure.
    const outcome *bad = nullptr;
    for (const outcome &o : r.calls)
        if (failed(o) && !(is_call_of(o, "GetAllDeviceInfo") && o.status == kob::RESULT_NO_DEVICE))
            bad = &o;
    host_->set_status(STATUS_CALL, bad ? status_line(*bad) : "Scan: " + summary);

    // A scan that got no device count keeps the list it had: the bus did
    // not say what is on it.
    bool counted = false;
    for (const outcome &o : r.calls)
        counted = counted || (is_call_of(o, "GetNumberOfDevices") && !exchange_failed(o.status));
    if (!counted)
        return;
    devices_shown_ = devices_read(r);
    show_devices();
    // The selected address stays if it was found again, otherwise the first device is taken. With
    // 3, 5 and 9 listed and 5 selected, keep is 1; with 5 gone it is 0, the device at 3.
    int keep = -1;
    for (size_t i = 0; i < devices_shown_.size(); i++)
        if (devices_shown_[i].address == address_)
            keep = (int)i;
    if (keep < 0 && !devices_shown_.empty())
        keep = 0;
    if (keep < 0) {
        select_none();
        return;
    }
    // select_row returns early for the device already shown, so its title and settings are
    // refreshed here.
    if (devices_shown_[keep].address == address_ && devices_shown_[keep].family == family_) {
        device_problem_.clear();
        show_title();
        host_->trigger(JOB_POLL_SETTINGS);
    }
    // If this changes the selection, the list notifies, and notify passes the row to select_row.
    lv_select(devices_, keep);
}

bool device_view::on_values(const values_done &d)
{
    const device_report &r = d.r;
    host_->log_calls(r.calls, true);
    // The calls are logged even when the pass is dropped. The address alone would not do: a device
    // selected, left and selected again has the same address but a new generation.
    if (d.generation != generation_ || r.address != address_)
        return false;
    if (r.with_info) {
        if (r.info_status == KOB_OK) {
            device_problem_.clear();
            for (kob::device_info &shown : devices_shown_)
                if (shown.address == r.address)
                    shown = r.info;
            show_devices();
            if (r.info.family != family_) {
                // Another device answers at this address now.
                select(address_, r.info.family);
                // select has cleared the values and raised the generation, so the rest of this
                // pass, read for the other family, must not be merged.
                return false;
            }
        } else {
            device_problem_ = r.calls.empty() ? std::string() : status_line(r.calls.front());
        }
        show_title();
    }
    merge_pass(values_shown_, r);
    show_values();

    // Here the first failure is kept, while on_scan reports the last.
    const outcome *bad = nullptr;
    for (const outcome &o : r.calls)
        if (failed(o) && !bad)
            bad = &o;
    // The live part names the failing call and its status; its message is
    // in the call log (in full, it would not fit).
    if (bad)
        host_->set_status(STATUS_LIVE, "Live: " + call_text(bad->c) + " = " + kob::status_code_text(bad->status));
    else
        host_->set_status(STATUS_LIVE, "Live: " + family_text(family_) + " at " + std::to_string(address_) +
                                           ", every " + std::to_string(host_->settings().interval_ms) + " ms");
    // Fields are filled only from a settings pass that ran to its end and identified the device;
    // an interrupted one may lack settings. prefilled_ limits the first filling to once per
    // selection, so a field the user empties later stays empty.
    bool settings_read = d.kind == JOB_POLL_SETTINGS && !r.stopped && r.info_status == KOB_OK;
    if (settings_read && !prefilled_) {
        prefill_setters();
        prefilled_ = true;
    }
    if (settings_read && !refill_.empty()) {
        const std::vector<setter> &setters = family_setters(family_);
        // These tags fit the present fields, because select clears refill_ whenever it rebuilds
        // them. Unlike the first filling, this replaces text already in the field.
        for (int tag : refill_) {
            HWND edit = setter_edit(tag / 4, tag % 4);
            const setter &s = setters[tag / 4];
            const value_cell *v = find_value(values_shown_, s.reading, s.per_channel ? tag % 4 : -1);
            if (edit && v)
                set_text(edit, std::to_string(v->value));
        }
        refill_.clear();
    }
    return true;
}

// ---- Selection ----------------------------------------------------------------

void device_view::select_row(int row)
{
    if (row < 0 || row >= (int)devices_shown_.size())
        return;
    const kob::device_info &d = devices_shown_[row];
    // Selecting the device already shown would clear its values and destroy fields with text being
    // typed, so it stops here.
    if (d.address == address_ && d.family == family_)
        return;
    select(d.address, d.family);
}

// The state is reset before any window is touched, because the column, field and title functions
// read family_, address_ and values_shown_. The host hears of the device last, when the view
// already agrees with it.
void device_view::select(int32_t address, int32_t family)
{
    address_ = address;
    family_ = family;
    generation_++;
    values_shown_.clear();
    prefilled_ = false;
    refill_.clear();
    device_problem_.clear();
    set_value_columns();
    build_setters();
    show_title();
    if (address_)
        host_->set_status(STATUS_LIVE,
                          "Live: reading " + family_text(family_) + " at " + std::to_string(address_) + "\xe2\x80\xa6");
    else
        host_->set_status(STATUS_LIVE, "Live: no device selected");
    RECT r;
    GetClientRect(window_, &r);
    // The new fields were created at a placeholder size, and their height changes the room for the
    // values, so the whole view is laid out again.
    layout(r.right, r.bottom);
    host_->device_selected(address_, family_);
}

void device_view::select_none()
{
    // Address 0 stands for no device: on_set and on_action do nothing then, and show_title and the
    // live status say so.
    select(0, 0);
}

void device_view::show_title()
{
    if (!address_) {
        set_text(title_, devices_shown_.empty() ? "No device selected" : "Select a device");
        return;
    }
    const kob::device_info *d = nullptr;
    for (const kob::device_info &x : devices_shown_)
        if (x.address == address_)
            d = &x;
    std::string t = family_text(family_) + " at address " + std::to_string(address_);
    // A problem takes the place of model, serial and version, which come from the list and may no
    // longer hold. A device missing from the list gets family and address only.
    if (!device_problem_.empty())
        t += ": " + device_problem_;
    else if (d) {
        t += " \xe2\x80\x94 model " + std::to_string(d->model) + ", serial " + std::to_string(d->serial) +
             ", version " + kob::version_text(d->version);
        if (d->status_bits)
            t += ", " + kob::status_text(d->status_bits);
    }
    set_text(title_, t);
}

void device_view::show_devices()
{
    std::vector<std::vector<std::string>> rows;
    for (const kob::device_info &d : devices_shown_)
        rows.push_back(device_cells(d));
    lv_show_rows(devices_, rows, &devices_cache_);
    // Follows lv_show_rows, which has just brought the cache measured here up to date.
    lv_fit_columns(devices_, device_columns(), devices_cache_);
}

void device_view::build_setters()
{
    // setter_windows_ holds every control made below, while the other vectors hold the same
    // handles by role. So destroying goes by this one, and all are cleared together to leave no
    // handle of a destroyed window.
    for (HWND w : setter_windows_)
        DestroyWindow(w);
    setter_windows_.clear();
    setter_cells_.clear();
    setter_labels_.clear();
    channel_heads_.clear();
    action_buttons_.clear();
    control_maker make(instance_, setters_, fonts_);
    const std::vector<setter> &setters = family_setters(family_);
    bool any_channel = false;
    for (size_t r = 0; r < setters.size(); r++) {
        HWND label = make.label(setters[r].label, IDC_SET_LABEL + (int)r);
        setter_labels_.push_back(label);
        setter_windows_.push_back(label);
        // A device-wide setter gets a single cell with channel 0, so its tag is simply row * 4.
        int channels = setters[r].per_channel ? KOB_NQ7_CHANNELS : 1;
        any_channel = any_channel || setters[r].per_channel;
        for (int ch = 0; ch < channels; ch++) {
            setter_cell c;
            c.row = (int)r;
            c.channel = ch;
            c.edit = make.edit(IDC_SET_EDIT + setter_tag((int)r, ch));
            c.button = make.button("Set", IDC_SET_BUTTON + setter_tag((int)r, ch));
            setter_windows_.push_back(c.edit);
            setter_windows_.push_back(c.button);
            setter_cells_.push_back(c);
        }
    }
    if (any_channel)
        for (int ch = 0; ch < KOB_NQ7_CHANNELS; ch++) {
            HWND h = make.make(L"STATIC", "ch " + std::to_string(ch), SS_CENTER, IDC_SET_CHANNEL + ch);
            channel_heads_.push_back(h);
            setter_windows_.push_back(h);
        }
    const std::vector<action> &actions = family_actions(family_);
    for (size_t i = 0; i < actions.size(); i++) {
        HWND b = make.button(actions[i].label, IDC_ACTION + (int)i);
        action_buttons_.push_back(b);
        setter_windows_.push_back(b);
    }
    // What the last device's fields covered is background now.
    InvalidateRect(setters_, NULL, TRUE);
}

void device_view::prefill_setters()
{
    const std::vector<setter> &setters = family_setters(family_);
    for (const setter_cell &c : setter_cells_) {
        const setter &s = setters[c.row];
        // A field keeps its content if it already has text or if the user is in it, even with
        // nothing typed yet.
        if (!*s.reading || GetWindowTextLengthW(c.edit) > 0 || GetFocus() == c.edit)
            continue;
        // Settings only: a position moves on, the value it had a moment
        // ago would be no help in its field.
        const value_cell *v = find_value(values_shown_, s.reading, s.per_channel ? c.channel : -1);
        if (v && !v->live)
            set_text(c.edit, std::to_string(v->value));
    }
}

void device_view::set_value_columns()
{
    // Rows and cache are emptied together, so lv_show_rows finds them matching. The titles come
    // from a table built without values, as the family alone is needed for them.
    SendMessageW(values_, LVM_DELETEALLITEMS, 0, 0);
    values_cache_.clear();
    std::vector<std::pair<std::string, int>> columns;
    for (const std::string &c : make_value_table(family_, std::vector<shown_value>()).columns)
        columns.push_back({c, 100});
    lv_set_columns(values_, columns);
}

void device_view::show_values()
{
    value_table t = make_value_table(family_, values_shown_);
    lv_show_rows(values_, t.rows, &values_cache_);
    // lv_show_rows sends only cells whose text differs, but the colour comes from values_stale_,
    // so a change there needs a repaint of its own. FALSE skips erasing the background.
    if (t.stale != values_stale_) {
        values_stale_ = t.stale;
        InvalidateRect(values_, NULL, FALSE);
    }
}

// A stale value is drawn grey (its text says so too).
LRESULT device_view::draw_value(NMLVCUSTOMDRAW *d)
{
    // Colouring single cells takes three stages, the list, the row and the cell, and each answer
    // has to ask for the next one.
    switch (d->nmcd.dwDrawStage) {
    case CDDS_PREPAINT:
        return CDRF_NOTIFYITEMDRAW;
    case CDDS_ITEMPREPAINT:
        return CDRF_NOTIFYSUBITEMDRAW;
    case CDDS_ITEMPREPAINT | CDDS_SUBITEM: {
        size_t row = d->nmcd.dwItemSpec, col = (size_t)d->iSubItem;
        // A repaint may come while the list holds cells that values_stale_ does not cover; those
        // count as fresh.
        bool stale = row < values_stale_.size() && col < values_stale_[row].size() && values_stale_[row][col];
        if (!(SendMessageW(values_, LVM_GETITEMSTATE, row, LVIS_SELECTED) & LVIS_SELECTED))
            d->clrText = GetSysColor(stale ? COLOR_GRAYTEXT : COLOR_WINDOWTEXT);
        return CDRF_DODEFAULT;
    }
    }
    return CDRF_DODEFAULT;
}

void device_view::set_bus_stale(bool stale)
{
    // A call without a change costs nothing, so this may be called often. On a change the list is
    // repainted, and notify picks the colour of each row.
    if (stale == bus_stale_)
        return;
    bus_stale_ = stale;
    show_summary();
    InvalidateRect(devices_, NULL, FALSE);
}

void device_view::show_summary()
{
    // summary_text_ stays without the addition, so the note can come and go with bus_stale_
    // without piling up or needing a new scan.
    set_text(summary_, bus_stale_ && !summary_text_.empty()
                           ? summary_text_ + " \xe2\x80\x94 stale: the server does not answer"
                           : summary_text_);
}

} // namespace kobpanel
