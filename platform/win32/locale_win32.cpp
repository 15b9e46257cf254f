// The user's decimal separator from the locale settings.
#include <windows.h>

#include "platform/locale.h"

namespace platform {
namespace detail {

char SystemDecimalSeparator() {
    char buffer[8] = {};
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buffer, sizeof buffer) == 0) return '\0';
    return buffer[0];
}

}  // namespace detail
}  // namespace platform
