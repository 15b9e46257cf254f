// BSTR and GUID helpers; built unchanged against the system's COM headers
// and against our own.
#include "platform/com_util.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <utility>

#include "platform/text.h"

namespace platform {

namespace {

// Takes a length in wide characters, so embedded zeros are copied too. A null result, from the
// length limit or a failed SysAllocStringLen, is what the Bstr constructors store as their null
// text.
BSTR AllocateWide(const wchar_t* text, std::size_t length) {
    if (length > 0x3FFFFFFFu) return nullptr;  // beyond any BSTR's byte count
    return SysAllocStringLen(text, static_cast<UINT>(length));
}

// Parses the 36 characters between the braces.  Generic over the character
// type, so that narrow and wide texts follow one rule.
template <typename Char>
bool ParseGuid(const Char* text, std::size_t length, GUID* guid) {
    // 38 is the 36 digits and dashes plus two braces, as in
    // "{00020400-0000-0000-C000-000000000046}".
    if (text == nullptr || guid == nullptr || length != 38) return false;
    if (text[0] != '{' || text[37] != '}') return false;
    unsigned char bytes[16];
    std::size_t byte = 0;
    for (std::size_t i = 1; i < 37;) {
        // The dashes sit at 9, 14, 19 and 24. Every other pair of characters gives one byte, and
        // the groups of 8, 4, 4, 4 and 12 digits make 16 bytes.
        if (i == 9 || i == 14 || i == 19 || i == 24) {
            if (text[i] != '-') return false;
            ++i;
            continue;
        }
        int value = 0;
        for (int half = 0; half < 2; ++half, ++i) {
            const Char c = text[i];
            int digit;
            if (c >= '0' && c <= '9')
                digit = c - '0';
            else if (c >= 'A' && c <= 'F')
                digit = c - 'A' + 10;
            else if (c >= 'a' && c <= 'f')
                digit = c - 'a' + 10;
            else
                return false;
            // The high digit comes first, so "C0" gives 12 * 16 + 0 = 192.
            value = value * 16 + digit;
        }
        if (byte >= sizeof bytes) return false;
        bytes[byte++] = static_cast<unsigned char>(value);
    }
    if (byte != sizeof bytes) return false;
    // The GUID is built in a local and copied out only after every check has passed, so *guid is
    // untouched on every false return.
    GUID result;
    // Data1 to Data3 are read big-endian in text order, so "00020400" gives Data1 0x00020400.
    // Data4 keeps the text's byte order.
    result.Data1 = (static_cast<unsigned long>(bytes[0]) << 24) | (static_cast<unsigned long>(bytes[1]) << 16) |
                   (static_cast<unsigned long>(bytes[2]) << 8) | bytes[3];
    result.Data2 = static_cast<unsigned short>((bytes[4] << 8) | bytes[5]);
    result.Data3 = static_cast<unsigned short>((bytes[6] << 8) | bytes[7]);
    for (int i = 0; i < 8; ++i) result.Data4[i] = bytes[8 + i];
    *guid = result;
    return true;
}

}  // namespace

// ---- Bstr ------------------------------------------------------------------

Bstr::Bstr(const wchar_t* text) : text_(text != nullptr ? AllocateWide(text, std::wcslen(text)) : nullptr) {}

Bstr::Bstr(const std::wstring& text) : text_(AllocateWide(text.data(), text.size())) {}

// text_ starts null from its member initializer, so a null argument leaves the object null.
Bstr::Bstr(const char* text) {
    if (text != nullptr) text_ = AnsiToBstr(std::string(text));
}

Bstr::Bstr(const std::string& text) : text_(AnsiToBstr(text)) {}

// Copy keeps the whole length prefix, and Detach hands the new allocation to this object without a
// second copy.
Bstr::Bstr(const Bstr& other) : text_(Copy(other.text_).Detach()) {}

Bstr::Bstr(Bstr&& other) noexcept : text_(other.Detach()) {}

Bstr& Bstr::operator=(const Bstr& other) {
    if (this != &other) Reset(Copy(other.text_).Detach());
    return *this;
}

Bstr& Bstr::operator=(Bstr&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
}

// SysFreeString accepts null, so an empty or detached object needs no check.
Bstr::~Bstr() { SysFreeString(text_); }

Bstr Bstr::Attach(BSTR owned) noexcept {
    Bstr result;
    result.text_ = owned;
    return result;
}

Bstr Bstr::Copy(BSTR text) {
    if (text == nullptr) return Bstr();
    return Attach(SysAllocStringLen(text, SysStringLen(text)));
}

// The old text is freed first, so a callee that overwrites the slot cannot leak it.
BSTR* Bstr::Receive() noexcept {
    Reset();
    return &text_;
}

BSTR Bstr::Detach() noexcept { return std::exchange(text_, nullptr); }

void Bstr::Reset(BSTR owned) noexcept {
    // Without this check, resetting to the held pointer would free it and leave text_ dangling.
    if (owned == text_) return;
    SysFreeString(text_);
    text_ = owned;
}

std::wstring Bstr::ToWide() const { return BstrToWide(text_); }

std::string Bstr::ToAnsi() const { return BstrToAnsi(text_); }

// ---- conversions -----------------------------------------------------------

std::wstring BstrToWide(BSTR text) {
    if (text == nullptr) return std::wstring();
    // The length prefix is used rather than wcslen, so embedded zeros survive.
    return std::wstring(text, SysStringLen(text));
}

std::string BstrToAnsi(BSTR text) {
    if (text == nullptr) return std::string();
    return WideToAnsi(text, SysStringLen(text));
}

BSTR AnsiToBstr(const std::string& text) {
    const std::wstring wide = AnsiToWide(text);
    return AllocateWide(wide.data(), wide.size());
}

// ---- GUIDs -----------------------------------------------------------------

std::string GuidToString(const GUID& guid) {
    char buffer[40];
    // The output is always 38 characters plus the terminator, which fits in the 40-byte buffer.
    std::snprintf(buffer, sizeof buffer, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(guid.Data1), static_cast<unsigned>(guid.Data2),
                  static_cast<unsigned>(guid.Data3), guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3],
                  guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
    return buffer;
}

std::wstring GuidToWide(const GUID& guid) {
    const std::string text = GuidToString(guid);
    // Widening each char is enough because the text holds only hex digits, dashes and braces.
    return std::wstring(text.begin(), text.end());
}

bool GuidFromString(const char* text, GUID* guid) {
    // The null test comes before strlen, which must not receive null.
    return text != nullptr && ParseGuid(text, std::strlen(text), guid);
}

// The size counts embedded zeros, so such text fails the length or digit checks.
bool GuidFromString(const std::string& text, GUID* guid) { return ParseGuid(text.data(), text.size(), guid); }

bool GuidFromString(const wchar_t* text, GUID* guid) {
    return text != nullptr && ParseGuid(text, std::wcslen(text), guid);
}

}  // namespace platform
