// The Simulator page (sim_page.h).
#include "sim_page.h"

#include <algorithm>

#include "ids.h"
#include "wide.h"

namespace kobpanel {

namespace {

// Runs the page on which a user drives the simulator. command() passes a clicked button's id to
// send(), which builds a command line from the fields and queues it at the host. on_control()
// takes the replies: a state fills the summary and the device list, while a command's result goes
// to the log, the status line and the reply box and triggers two polls. cache_, the rows of the
// list, is shared: layout() sizes the list by it and notify() takes the address of a chosen row
// from it.
const std::vector<std::string> &columns()
{
    static const std::vector<std::string> c = {"Address", "Family", "Positions", "Speeds/s", "Other"};
    return c;
}

// With nothing chosen the index is -1, the buffer stays zeroed and the text is empty, which the
// add and fault commands refuse with a message. CB_GETLBTEXT is not told the size of the buffer,
// so an entry added in create() must stay below 32 characters.
std::string combo_text(HWND combo)
{
    int i = (int)SendMessageW(combo, CB_GETCURSEL, 0, 0);
    wchar_t buf[32] = {};
    if (i >= 0)
        SendMessageW(combo, CB_GETLBTEXT, i, (LPARAM)buf);
    return narrow(buf);
}

} // namespace

void sim_page::create(panel_host *host, const control_maker &main, HWND tabs_parent)
{
    host_ = host;
    window_ = make_page_window(main.instance(), tabs_parent, IDC_PAGE_SIM, this, false);
    control_maker make(main.instance(), window_, main.font());
    summary_ = make.label("", IDC_SIM_SUMMARY);
    devices_ = make.list(IDC_SIM_DEVICES);
    std::vector<std::pair<std::string, int>> cols;
    // A first width only; layout() fits the columns to their contents.
    for (const std::string &c : columns())
        cols.push_back({c, 60});
    lv_set_columns(devices_, cols);
    address_label_ = make.label("Address");
    address_ = make.edit(IDC_SIM_ADDRESS);
    channel_label_ = make.label("Channel");
    channel_ = make.edit(IDC_SIM_CHANNEL);
    channel_hint_ = make.label("LX9: 1 or 2, NQ7: 0..3, Q4: none");
    position_label_ = make.label("Position");
    position_ = make.edit(IDC_SIM_POSITION);
    move_ = make.button("Move", IDC_SIM_MOVE);
    speed_label_ = make.label("Speed/s");
    speed_ = make.edit(IDC_SIM_SPEED);
    speed_set_ = make.button("Set speed", IDC_SIM_SPEED_SET);
    input_label_ = make.label("Input");
    input_ = make.edit(IDC_SIM_INPUT, L"or: output");
    input_set_ = make.button("Set input", IDC_SIM_INPUT_SET);
    add_label_ = make.label("Plug in");
    family_ = make.combo(IDC_SIM_FAMILY, {"Q4", "P6", "LX9", "NQ7"});
    keys_ = make.edit(IDC_SIM_KEYS, L"key=value ... (as in a bus file)");
    add_ = make.button("Add", IDC_SIM_ADD);
    remove_ = make.button("Unplug", IDC_SIM_REMOVE);
    fault_label_ = make.label("Fault");
    fault_kind_ = make.combo(IDC_SIM_FAULT_KIND, {"delay", "no-answer", "fail"});
    fault_rule_ = make.edit(IDC_SIM_FAULT_RULE, L"e.g. Q4GetPosition:1500");
    fault_add_ = make.button("Add rule", IDC_SIM_FAULT_ADD);
    fault_clear_ = make.button("Clear rules", IDC_SIM_FAULT_CLEAR);
    command_label_ = make.label("Command");
    command_ = make.edit(IDC_SIM_COMMAND, L"any control command, e.g. help");
    send_ = make.button("Send", IDC_SIM_SEND);
    reply_ = make.text_box(IDC_SIM_REPLY);
}

// The simulator's list across the whole page, as high as its rows (up to a
// limit, then it scrolls), so that every column shows whole; below it the
// fields in two columns of rows, and the reply box under them.
void sim_page::layout(int w, int h)
{
    // Kept for on_control(), which lays the page out again when the number of devices changes.
    width_ = w;
    height_ = h;
    place(summary_, 10, 8, w - 20, 18);
    int top = 30;
    int row_h = 16;
    // LVM_GETITEMRECT reads the wanted part from the left member and then overwrites the whole
    // rectangle, so LVIR_BOUNDS has to stand there before the call. Without rows there is nothing
    // to measure, and the height of 16 stays.
    RECT ir = {LVIR_BOUNDS, 0, 0, 0};
    if (!cache_.empty() && SendMessageW(devices_, LVM_GETITEMRECT, 0, (LPARAM)&ir) && ir.bottom > ir.top)
        row_h = ir.bottom - ir.top;
    int rows = std::min(std::max((int)cache_.size(), 5), 9);
    // Room for at least 5 and at most 9 rows: at a row height of 16 that is 24 + 80 + 4 = 108 up
    // to 24 + 144 + 4 = 172.
    int list_h = 24 + rows * row_h + 4;
    // form_rows must match the number of row() calls per column below, or the list leaves the
    // wrong height for the fields.
    const int form_rows = 3, row_step = ROW_HEIGHT + 7;
    // In a low window the list shrinks to leave room for the fields and the reply box. The lower
    // bound of 60 is applied last and so wins over that.
    list_h = std::max(std::min(list_h, h - top - 10 - form_rows * row_step - 40), 60);
    place(devices_, 10, top, w - 20, list_h);
    lv_fit_columns(devices_, columns(), cache_);

    const int label = 62, gap = 20;
    // The left column's fields take numbers, the right's text: the left as
    // wide as its first row with the whole channel hint, the right the rest.
    int first_row = label + 60 + 52 + 40 + text_width(channel_hint_, text_of(channel_hint_)) + 4 * 6 + 4;
    // Example: a w of 1000 leaves 960 for both columns, of which 40 percent are 384. If first_row
    // is 420, the left column gets 420, the right one 540, and the right one starts at 450.
    int lw = std::max((w - 20 - gap) * 40 / 100, first_row), rw = w - 20 - gap - lw, left = 10,
        right = 10 + lw + gap;
    auto button = [](HWND b) { return fixed(text_width(b, text_of(b)) + 24); };
    int y0 = top + list_h + 10, y = y0;
    // Places one row and moves y down for the next. y is captured by reference, so the calls must
    // come in the order of the rows on screen.
    auto row = [&](int x, std::vector<row_item> items) {
        place_row(x, y, x == left ? lw : rw, items);
        y += row_step;
    };
    row(left, {{address_label_, fixed(label)}, {address_, fixed(60)}, {channel_label_, fixed(52)},
               {channel_, fixed(40)}, {channel_hint_, growing(60)}});
    row(left, {{position_label_, fixed(label)}, {position_, growing(50)}, {move_, button(move_)},
               {speed_label_, fixed(52)}, {speed_, growing(50)}, {speed_set_, button(speed_set_)}});
    row(left, {{input_label_, fixed(label)}, {input_, fixed(90)}, {input_set_, button(input_set_)}});
    // Back to the top for the right column. Both columns have three rows, so y ends below the two
    // of them and the reply box can start there; with more rows on the left, the box would cover
    // them.
    y = y0;
    row(right, {{add_label_, fixed(label)}, {family_, fixed(60)}, {keys_, growing(80)}, {add_, button(add_)},
                {remove_, button(remove_)}});
    row(right, {{fault_label_, fixed(label)}, {fault_kind_, fixed(84)}, {fault_rule_, growing(80)},
                {fault_add_, button(fault_add_)}, {fault_clear_, button(fault_clear_)}});
    row(right, {{command_label_, fixed(label)}, {command_, growing(80)}, {send_, button(send_)}});
    place(reply_, 10, y, w - 20, std::max(h - y - 10, 30));
}

void sim_page::command(int id, int code)
{
    // Relies on the button ids lying between IDC_SIM_MOVE and IDC_SIM_SEND in ids.h. An id in that
    // range without a case in send() does nothing.
    if (code == BN_CLICKED && id >= IDC_SIM_MOVE && id <= IDC_SIM_SEND)
        send(id);
}

bool sim_page::notify(NMHDR *n, LRESULT *result)
{
    if (n->idFrom != IDC_SIM_DEVICES)
        return false;
    if (n->code == NM_CUSTOMDRAW) {
        *result = lv_custom_draw((NMLVCUSTOMDRAW *)n);
        return true;
    }
    if (n->code == LVN_ITEMCHANGED) {
        // A row chosen: its address goes into the field.
        NMLISTVIEW *v = (NMLISTVIEW *)n;
        // The notification also comes for changes of focus and for the row that loses the
        // selection, so only the step from unselected to selected counts. The index is checked
        // because it is -1 when a change applies to all items, and against cache_, whose first
        // column is the address.
        if ((v->uNewState & LVIS_SELECTED) && !(v->uOldState & LVIS_SELECTED) && v->iItem >= 0 &&
            v->iItem < (int)cache_.size() && !cache_[v->iItem].empty())
            set_text(address_, cache_[v->iItem][0]);
        return true;
    }
    return false;
}

int sim_page::default_button(int id) const
{
    // Address and channel serve several commands, so no single button fits them and they get 0.
    switch (id) {
    case IDC_SIM_POSITION: return IDC_SIM_MOVE;
    case IDC_SIM_SPEED: return IDC_SIM_SPEED_SET;
    case IDC_SIM_INPUT: return IDC_SIM_INPUT_SET;
    case IDC_SIM_KEYS: return IDC_SIM_ADD;
    case IDC_SIM_FAULT_RULE: return IDC_SIM_FAULT_ADD;
    case IDC_SIM_COMMAND: return IDC_SIM_SEND;
    }
    return 0;
}

void sim_page::set_address(int32_t address)
{
    // 0 leaves the field as it stands.
    if (address)
        set_text(address_, std::to_string(address));
}

void sim_page::send(int id)
{
    std::string line, error;
    bool ok = false;
    switch (id) {
    case IDC_SIM_MOVE:
        ok = make_move_command(text_of(address_), text_of(channel_), text_of(position_), &line, &error);
        break;
    case IDC_SIM_SPEED_SET:
        ok = make_speed_command(text_of(address_), text_of(channel_), text_of(speed_), &line, &error);
        break;
    case IDC_SIM_INPUT_SET:
        ok = make_input_command(text_of(address_), text_of(input_), &line, &error);
        break;
    case IDC_SIM_ADD:
        ok = make_add_command(combo_text(family_), text_of(address_), text_of(keys_), &line, &error);
        break;
    case IDC_SIM_REMOVE:
        ok = make_remove_command(text_of(address_), &line, &error);
        break;
    case IDC_SIM_FAULT_ADD:
        ok = make_fault_command(combo_text(fault_kind_), text_of(fault_rule_), &line, &error);
        break;
    case IDC_SIM_FAULT_CLEAR:
        ok = true;
        line = "fault clear";
        break;
    case IDC_SIM_SEND:
        ok = check_command_line(text_of(command_), &line, &error);
        break;
    default:
        // Leaves before the test of ok, which is still false here, so that an unknown id gives no
        // empty error message.
        return;
    }
    if (!ok) {
        host_->set_status(STATUS_CALL, "Simulator: " + error);
        set_text(reply_, error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    // Only queued here; the result comes to on_control() with the line in d.line.
    host_->queue_control(line);
}

void sim_page::on_control(const control_done &d, bool answering, const kob::control_reply &reply,
                          const std::string &problem)
{
    // A state leaves the reply box and the log alone, so the last command's result stays readable.
    // When it fails, only the summary changes and the list keeps its rows.
    if (d.state) {
        if (!answering) {
            set_text(summary_, "The simulator's control channel does not answer: " + problem);
            return;
        }
        if (!reply.ok) {
            set_text(summary_, "state: " + reply.error);
            return;
        }
        sim_state s = parse_state(reply.result);
        set_text(summary_, "Simulator: " + state_summary(s));
        std::vector<std::vector<std::string>> rows;
        for (const sim_device &x : s.devices)
            rows.push_back({std::to_string(x.address), x.family, x.positions, x.speeds, x.details});
        // Both comparisons need the old rows, so they come before lv_show_rows(), which is handed
        // cache_ to update.
        bool changed = rows != cache_, more = rows.size() != cache_.size();
        lv_show_rows(devices_, rows, &cache_);
        // The list's height depends on the number of rows, so a new count needs the whole layout,
        // which fits the columns as well. Changed texts need only the columns, and equal rows
        // neither.
        if (more && width_)
            layout(width_, height_);
        else if (changed)
            lv_fit_columns(devices_, columns(), cache_);
        return;
    }
    if (answering && reply.ok) {
        std::string text = reply_text(reply.result);
        host_->log_control(d.line, true, text);
        // A result of one line on the status line too; a longer one only below.
        bool one = !text.empty() && text.find('\n') == std::string::npos;
        host_->set_status(STATUS_CALL, "Simulator: " + d.line + ": ok" + (one ? ", " + text : ""));
        set_text(reply_, crlf("> " + d.line + (text.empty() ? "\ndone" : "\n" + text)));
    } else {
        // problem is shown both when the channel is silent and when the simulator refused the
        // command, so the caller has to fill it in either case.
        host_->log_control(d.line, false, problem);
        host_->set_status(STATUS_CALL, "Simulator: " + d.line + ": " + problem);
        set_text(reply_, crlf("> " + d.line + "\n" + problem));
    }
    // Reached after failed commands too, but not after a state, which returned above; a state
    // therefore does not set off further polls from here.
    host_->trigger(JOB_POLL_SIM);
    host_->trigger(JOB_POLL_SETTINGS);
}

} // namespace kobpanel
