// The window as the update worker and the status log see it. The Win32
// dialog, the terminal front end and the tests' recorder each implement it.
// The port choice is not part of it: the front end hands the chosen port to
// the run when it starts.
// Every call is carried out before it returns (the Win32 dialog uses
// SendMessageA), so a caller may reuse its text buffer at once.
#pragma once

class UpdateView {
public:
    virtual ~UpdateView() = default;

    // Status list: LB_ADDSTRING, LB_DELETESTRING, LB_INSERTSTRING.
    virtual void logAdd(const char* text) = 0;
    virtual void logDelete(int index) = 0;
    virtual void logInsert(int index, const char* text) = 0;

    // The two one-line boxes: a new entry at index 0.
    virtual void showVersion(const char* text) = 0;
    virtual void showSize(const char* text) = 0;

    // End of a run: the button is enabled and gets its new caption.
    virtual void enableButton(const char* caption) = 0;
};
