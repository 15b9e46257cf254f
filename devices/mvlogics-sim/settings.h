// The settings texts that initMV receives: "Key:Value;" pairs.
#pragma once

#include <string>
#include <vector>

namespace mvsim {

struct SettingPair {
    std::string key;
    std::string value;
};

// Splits a settings text into its pairs, in order.  Keys and values are
// trimmed of blanks; the value runs to the next ';' and may itself contain
// ':'.  A piece without ':' or with an empty key is skipped, so a malformed
// text yields fewer pairs, never an error.  A null text has no pairs.
std::vector<SettingPair> ParseSettingsText(const char* text);

// Reads a whole decimal integer (optional sign) within [minimum, maximum].
bool ParseInteger(const std::string& text, long long minimum, long long maximum, long long* value);

// Case-insensitive comparison of ASCII keys.
bool SameKey(const std::string& a, const char* b);

}  // namespace mvsim
