// The decimal separator of the user's locale.
#pragma once

namespace platform {

// Windows: the first character of GetLocaleInfoA(LOCALE_USER_DEFAULT,
// LOCALE_SDECIMAL).  Natively: that of the C library's current locale
// (localeconv).  '.' when neither gives one.
char DecimalSeparator();

// Test seam: makes DecimalSeparator() answer separator; '\0' restores the
// locale's own.
void SetDecimalSeparatorOverride(char separator);

namespace detail {
char SystemDecimalSeparator();
}  // namespace detail

}  // namespace platform
