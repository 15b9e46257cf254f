/*
 * Parses the "Key:Value;" settings text into ordered, trimmed pairs, reads whole decimal integers
 * bounded by a range, and compares keys case-insensitively. ReadSimSettings in simulator.cpp
 * combines these three to fill SimSettings.
 */
#include "devices/mvlogics-sim/settings.h"

#include <cctype>
#include <cstring>

namespace mvsim {

namespace {

// Leading blanks and tabs are dropped; trailing CR and LF are dropped as well, so " SimCallbacks :
// thread \r\n" yields "SimCallbacks" and "thread".
std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r' ||
                           text[end - 1] == '\n'))
        --end;
    return text.substr(begin, end - begin);
}

}  // namespace

std::vector<SettingPair> ParseSettingsText(const char* text) {
    std::vector<SettingPair> pairs;
    if (text == nullptr) return pairs;
    const char* p = text;
    while (*p != '\0') {
        const char* end = std::strchr(p, ';');
        // The last piece has no ';' and runs to the terminator.
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - p) : std::strlen(p);
        const std::string piece(p, length);
        const std::size_t colon = piece.find(':');
        if (colon != std::string::npos) {
            SettingPair pair{Trim(piece.substr(0, colon)), Trim(piece.substr(colon + 1))};
            if (!pair.key.empty()) pairs.push_back(std::move(pair));
        }
        // Step over the piece and at most one ';', so ";;" gives an empty piece that has no ':'
        // and is skipped.
        p += length;
        if (*p == ';') ++p;
    }
    return pairs;
}

bool ParseInteger(const std::string& text, long long minimum, long long maximum, long long* value) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // An empty text or a lone sign is not a number.
    if (i == text.size()) return false;
    long long magnitude = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (!std::isdigit(c)) return false;
        magnitude = magnitude * 10 + (c - '0');
        // The cap keeps magnitude * 10 from overflowing long long; larger digit strings are
        // rejected.
        if (magnitude > 1000000000000LL) return false;  // far outside any range used here
    }
    const long long result = negative ? -magnitude : magnitude;
    // The range is checked after the sign is applied, so "-5" fails against minimum 0.
    if (result < minimum || result > maximum) return false;
    if (value != nullptr) *value = result;
    return true;
}

bool SameKey(const std::string& a, const char* b) {
    const std::size_t n = std::strlen(b);
    if (a.size() != n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace mvsim
