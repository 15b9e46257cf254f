// Text routines and amount conversions of the bridge.
#include "bridge/text.h"

#include <limits>

#include "platform/dynlib.h"

namespace bridge {

void ReplaceAll(const std::string& oldText, std::string& text, const std::string& newText, bool all) {
    if (oldText.empty()) return;
    // Every round searches again from the start.  When the new text is
    // shorter the text shrinks at each round and the loop ends; otherwise a
    // replacement may recreate an occurrence for ever ("ab" -> "bbaa" in
    // "aab"), so such a loop stops after as many rounds as the text had
    // characters, plus one.  The bridge itself only ever removes characters.
    const bool shrinks = newText.size() < oldText.size();
    std::size_t roundsLeft = text.size() + 1;
    std::size_t p = text.find(oldText);
    while (p != std::string::npos) {
        text.replace(p, oldText.size(), newText);
        if (!all || (!shrinks && --roundsLeft == 0)) break;
        p = text.find(oldText);
    }
}

std::string ExtractField(const std::string& text, std::int32_t n, char separator) {
    if (n < 1) return std::string();
    std::size_t begin = 0;
    for (std::int32_t field = 1; field < n; ++field) {
        const std::size_t next = text.find(separator, begin);
        if (next == std::string::npos) return std::string();
        begin = next + 1;
    }
    const std::size_t end = text.find(separator, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

namespace {
bool IsPathSeparator(char c) {
#if defined(_WIN32)
    return c == '\\';
#else
    return c == '\\' || c == '/';
#endif
}
}  // namespace

std::string ExeDirectoryOf(const std::string& path) {
    // 1-based position length - 4 is index length - 5.
    if (path.size() < 5) return std::string();
    for (std::size_t i = path.size() - 5 + 1; i-- > 0;) {
        if (IsPathSeparator(path[i])) return path.substr(0, i + 1);
    }
    return std::string();
}

std::string ExeDirectory() { return ExeDirectoryOf(platform::ExecutableFileName()); }

namespace {
// Decimal digits of a magnitude; 64-bit so that the most negative values
// need no special case.
std::string Digits(std::uint64_t value) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + value % 10));
        value /= 10;
    } while (value != 0);
    return digits;
}
}  // namespace

std::string AmountText(std::int32_t hundredths, char decimalSeparator) {
    const bool negative = hundredths < 0;
    const std::uint64_t magnitude =
        negative ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(hundredths)) : static_cast<std::uint64_t>(hundredths);
    std::string text = negative ? "-" : "";
    text += Digits(magnitude / 100);
    const unsigned fraction = static_cast<unsigned>(magnitude % 100);
    if (fraction != 0) {
        text += decimalSeparator;
        text += static_cast<char>('0' + fraction / 10);
        if (fraction % 10 != 0) text += static_cast<char>('0' + fraction % 10);
    }
    return text;
}

bool ToHundredths(std::int64_t amount, std::int32_t* hundredths) {
    // Division truncates towards zero; a remainder of half or more moves the
    // result one further from zero.
    std::int64_t result = amount / 100;
    const std::int64_t rest = amount % 100;
    if (rest >= 50) ++result;
    if (rest <= -50) --result;
    if (result < std::numeric_limits<std::int32_t>::min() || result > std::numeric_limits<std::int32_t>::max())
        return false;
    if (hundredths != nullptr) *hundredths = static_cast<std::int32_t>(result);
    return true;
}

bool ReadsAsInteger(const std::string& text, std::int32_t* value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    std::int64_t magnitude = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1) return false;
    }
    const std::int64_t signedValue = negative ? -magnitude : magnitude;
    if (signedValue > std::numeric_limits<std::int32_t>::max()) return false;
    if (value != nullptr) *value = static_cast<std::int32_t>(signedValue);
    return true;
}

namespace {
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool ContainsIgnoringCase(const std::string& text, const std::string& word) {
    if (word.size() > text.size()) return false;
    for (std::size_t start = 0; start + word.size() <= text.size(); ++start) {
        std::size_t k = 0;
        while (k < word.size() && AsciiLower(text[start + k]) == AsciiLower(word[k])) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

}  // namespace bridge
