// The terminal of an interactive program (the till): UTF-8 text out, whether
// a person types the input, and on Windows the answering of the process's
// own message boxes, which a scripted session cannot click.
#pragma once

#include <string>

namespace platform {

// Makes the console show UTF-8 output as such (Windows: the console's output
// code page); natively the terminal already does.
void PrepareUtf8ConsoleOutput();

// True when standard input is a terminal rather than a file or a pipe.
bool StandardInputIsTerminal();

// A message box seen by the answerer: its text and its icon (0 none, 1 error,
// 2 warning, -1 not recognised).
using DialogSeen = void (*)(const std::wstring& text, int icon, void* context);

// Windows: starts a thread that finds this process's message boxes (dialog
// class "#32770"), hands each one's text to seen(), once, and then presses
// its OK button.  seen() runs on that thread.  False when the thread could
// not be started, or natively, where the process shows no system dialogs.
bool StartDialogAnswerer(DialogSeen seen, void* context);
// Stops and joins that thread; nothing happens when none runs.
void StopDialogAnswerer();

}  // namespace platform
