// The Raw command page (raw_page.h).
#include "raw_page.h"

#include "ids.h"

namespace kobpanel {

namespace {

// Turns the typed bytes and reply size into one call to a device and shows what came back.
// create() has to run first, since the other methods use the handles and the host it stores.
// send() lets make_raw_call() check the fields and queues a good call under FOR_RAW; on_call()
// takes the finished call and puts its result in place of the waiting text.
const char BYTES_LABEL[] = "Command bytes (hex):";
const char SIZE_LABEL[] = "Reply size:";
const char CALL_LABEL[] = "Send with:";

} // namespace

void raw_page::create(panel_host *host, const control_maker &main, HWND tabs_parent)
{
    host_ = host;
    window_ = make_page_window(main.instance(), tabs_parent, IDC_PAGE_RAW, this, false);
    control_maker make(main.instance(), window_, main.font());
    bytes_label_ = make.label(BYTES_LABEL);
    bytes_ = make.edit(IDC_RAW_BYTES, L"e.g. 01 02 a0 ff");
    SendMessageW(bytes_, WM_SETFONT, (WPARAM)main.font().mono, FALSE);
    size_label_ = make.label(SIZE_LABEL);
    size_ = make.edit(IDC_RAW_SIZE);
    set_text(size_, "8");
    send_ = make.button("Send", IDC_RAW_SEND);
    // The two calls take the same bytes; they differ in how a program
    // hands them over.
    call_label_ = make.label(CALL_LABEL);
    // WS_GROUP starts the radio group, so that checking one button unchecks the other. The second
    // must follow directly and without the style, or it would form a group of its own.
    short_ = make.button("Mcommand (the bytes as a byte buffer)", IDC_RAW_SHORT, BS_AUTORADIOBUTTON | WS_GROUP);
    long_ = make.button("McommandLong (each byte in a 32-bit integer)", IDC_RAW_LONG, BS_AUTORADIOBUTTON);
    SendMessageW(short_, BM_SETCHECK, BST_CHECKED, 0);
    reply_label_ = make.label("Reply bytes:");
    reply_ = make.text_box(IDC_RAW_REPLY);
}

void raw_page::layout(int w, int h)
{
    int y = 10;
    place_row(10, y, w - 20,
              {{bytes_label_, fixed(text_width(bytes_label_, BYTES_LABEL) + 4)},
               {bytes_, growing(120)},
               {size_label_, fixed(text_width(size_label_, SIZE_LABEL) + 4)},
               {size_, fixed(50)},
               {send_, fixed(80)}});
    y += ROW_HEIGHT + 8;
    place_row(10, y, w - 20,
              {{call_label_, fixed(text_width(call_label_, CALL_LABEL) + 4)},
               {short_, fixed(text_width(short_, text_of(short_)) + 28)},
               {long_, fixed(text_width(long_, text_of(long_)) + 28)}},
              12);
    y += ROW_HEIGHT + 10;
    place(reply_label_, 10, y, w - 20, 18);
    y += 20;
    // The box takes the height that is left: y is 48 + 2 * ROW_HEIGHT here, and 10 stay free at
    // the bottom.
    place(reply_, 10, y, w - 20, h - y - 10);
}

void raw_page::command(int id, int code)
{
    if (id == IDC_RAW_SEND && code == BN_CLICKED)
        send();
}

int raw_page::default_button(int id) const
{
    return id == IDC_RAW_BYTES || id == IDC_RAW_SIZE ? IDC_RAW_SEND : 0;
}

void raw_page::send()
{
    call c;
    std::string error;
    bool long_elements = SendMessageW(long_, BM_GETCHECK, 0, 0) == BST_CHECKED;
    if (!make_raw_call(long_elements, text_of(bytes_), text_of(size_), &c, &error)) {
        host_->set_status(STATUS_CALL, error);
        set_text(reply_, error);
        MessageBeep(MB_ICONWARNING);
        return;
    }
    // Set before the call is queued, so that an older reply is not taken for this one's. The
    // escaped bytes are an ellipsis in UTF-8.
    set_text(reply_, call_text(c) + " \xe2\x80\xa6");
    host_->queue_call(c, FOR_RAW);
}

void raw_page::on_call(const call_done &d)
{
    host_->log_calls({d.o}, false);
    host_->set_status(STATUS_CALL, status_line(d.o));
    std::string text = status_line(d.o);
    // A failed call shows its status line alone, without a dump of reply bytes.
    if (!failed(d.o))
        text += "\r\n\r\n" + hex_dump(d.o.reply);
    set_text(reply_, text);
}

} // namespace kobpanel
