// A small INI reader with the rules of GetPrivateProfileStringA (profile.h).
#include <fstream>
#include <string>

#include "platform/profile.h"

namespace platform {

namespace {

// Newline is not listed because getline removes it. '\r' is listed, so CR LF lines trim cleanly.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

std::string Unquote(const std::string& value) {
    // Quotes go only when both ends carry the same one and at least two characters are present.
    // For example, 'abc' gives abc, while "abc' is kept as it is.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
        return value.substr(1, value.size() - 2);
    return value;
}

std::string Clipped(std::string value) {
    // Keeps at most kProfileBufferSize - 1 characters, that is 2047 with the 2048 declared.
    if (value.size() > kProfileBufferSize - 1) value.resize(kProfileBufferSize - 1);
    return value;
}

}  // namespace

std::string ReadProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    std::string fallback = defaultValue;
    while (!fallback.empty() && (fallback.back() == ' ' || fallback.back() == '\t')) fallback.pop_back();
    fallback = Clipped(fallback);

    // Binary mode keeps any '\r' in the line, so that Trim, not the stream, removes it the same
    // way on every system.
    std::ifstream in(fileName, std::ios::binary);
    if (!in) return fallback;
    const std::string wantedSection = Trim(section);
    const std::string wantedKey = Trim(key);

    bool inSection = false;
    bool sectionSeen = false;
    bool firstLine = true;
    std::string line;
    while (std::getline(in, line)) {
        if (firstLine && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);  // UTF-8 mark
        firstLine = false;
        const std::string text = Trim(line);
        if (text.empty() || text[0] == ';') continue;
        if (text[0] == '[') {
            // Lookup ends at the next section header after the first matching one, and the default
            // is returned.
            if (inSection) break;  // the first matching section has ended
            const std::size_t close = text.find(']');
            // A header without ']' takes the rest of the line as its name; "[ Main ]" gives
            // "Main", which matches "main".
            const std::string name = Trim(text.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            // sectionSeen keeps a later section of the same name from being entered again.
            inSection = !sectionSeen && SameName(name, wantedSection);
            sectionSeen = sectionSeen || inSection;
            continue;
        }
        if (!inSection) continue;
        const std::size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        if (!SameName(Trim(text.substr(0, equals)), wantedKey)) continue;
        // Key and value are split at the first '=', so a value may itself hold '='.
        return Clipped(Unquote(Trim(text.substr(equals + 1))));
    }
    return fallback;
}

}  // namespace platform
