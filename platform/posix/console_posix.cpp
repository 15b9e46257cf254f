// Native side of platform/console.h.
#include <unistd.h>

#include "platform/console.h"

namespace platform {

void PrepareUtf8ConsoleOutput() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }

bool StartDialogAnswerer(DialogSeen, void*) { return false; }

void StopDialogAnswerer() {}

}  // namespace platform
