// Helpers over BSTRs and GUIDs, the same source in every build: an owning
// BSTR, BSTR <-> ANSI text through the platform's code page, and GUIDs in
// their registry form "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}".
#pragma once

#include <string>

#include "platform/com.h"

namespace platform {

// Owns one BSTR or none, and frees it with SysFreeString.  A null BSTR and an
// empty one are different BSTRs, but both read as the empty text.  When an
// allocation fails the object holds null.
class Bstr {
public:
    Bstr() noexcept = default;
    // Up to its 0 character; null gives null.  For a BSTR use Copy, which
    // keeps its whole length.
    explicit Bstr(const wchar_t* text);
    explicit Bstr(const std::wstring& text);  // every character, zeros too
    explicit Bstr(const char* text);          // ANSI text; null gives null
    explicit Bstr(const std::string& text);   // ANSI text, every character
    Bstr(const Bstr& other);
    Bstr(Bstr&& other) noexcept;
    Bstr& operator=(const Bstr& other);
    Bstr& operator=(Bstr&& other) noexcept;
    ~Bstr();

    // Takes over a BSTR that the caller owned.
    static Bstr Attach(BSTR owned) noexcept;
    // A copy of its whole length (embedded zeros too); null gives null.
    static Bstr Copy(BSTR text);

    BSTR Get() const noexcept { return text_; }
    // Frees the text and gives the address for an out parameter to fill.
    BSTR* Receive() noexcept;
    // Gives up ownership; the caller frees what is returned.
    BSTR Detach() noexcept;
    // Frees the text and takes over owned (null: holds nothing).
    void Reset(BSTR owned = nullptr) noexcept;

    bool IsNull() const noexcept { return text_ == nullptr; }
    UINT Length() const noexcept { return SysStringLen(text_); }
    std::wstring ToWide() const;
    std::string ToAnsi() const;

private:
    BSTR text_ = nullptr;
};

// The text of a BSTR, by its length prefix (embedded zeros kept); null reads
// as the empty text.
std::wstring BstrToWide(BSTR text);
std::string BstrToAnsi(BSTR text);

// A new BSTR that the caller frees; the empty text gives an empty BSTR, not
// null.  Null only when the allocation fails.
BSTR AnsiToBstr(const std::string& text);

// "{00020400-0000-0000-C000-000000000046}": upper-case hex, with braces.
std::string GuidToString(const GUID& guid);
std::wstring GuidToWide(const GUID& guid);

// Accepts exactly the form above (hex digits of either case); anything else,
// null included, is false and leaves *guid unchanged.
bool GuidFromString(const char* text, GUID* guid);
bool GuidFromString(const std::string& text, GUID* guid);
bool GuidFromString(const wchar_t* text, GUID* guid);

}  // namespace platform
