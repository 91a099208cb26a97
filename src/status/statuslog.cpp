#include "status/statuslog.h"

#include "status/view.h"

void StatusLog::cLog(const char* text) {
    iConsoleCount++;
    view->logAdd(text);
}

void StatusLog::cUpdate(const char* text) {
    // Two steps: after the deletion the list has iConsoleCount entries, so the
    // insertion at that index puts the text at the end again.
    view->logDelete(iConsoleCount);
    view->logInsert(iConsoleCount, text);
}

void StatusLog::cReplace(int index, const char* text) {
    if (index < 0 || index > iConsoleCount) return;
    view->logDelete(index);
    view->logInsert(index, text);
}
