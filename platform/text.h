// Narrow (ANSI code page) <-> wide text.  On Windows the ANSI code page of
// the system; elsewhere Windows-1252, the code page of a Swedish Windows.
// Wide text is wchar_t, which is the OLECHAR of BSTRs on both sides.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// A null text converts to an empty one.
std::wstring AnsiToWide(const char* text);
std::wstring AnsiToWide(const std::string& text);

// Characters without an ANSI form become '?'.  A null text converts to an
// empty one; length counts wide characters.
std::string WideToAnsi(const wchar_t* text, std::size_t length);
std::string WideToAnsi(const wchar_t* text);
std::string WideToAnsi(const std::wstring& text);

// Wide text (UTF-16 on Windows, UTF-32 elsewhere) as UTF-8, whatever the
// code page; a broken surrogate or a value outside Unicode becomes U+FFFD.
// A null text converts to an empty one; length counts wide characters.
std::string WideToUtf8(const wchar_t* text, std::size_t length);
std::string WideToUtf8(const std::wstring& text);

}  // namespace platform
