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

}  // namespace platform
