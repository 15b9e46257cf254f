// The decimal-separator seam: a test's override, else the locale's own.
#include "platform/locale.h"

namespace platform {

namespace {
char g_override = '\0';
}  // namespace

void SetDecimalSeparatorOverride(char separator) { g_override = separator; }

char DecimalSeparator() {
    if (g_override != '\0') return g_override;
    const char c = detail::SystemDecimalSeparator();
    return c != '\0' ? c : '.';
}

}  // namespace platform
