// The bridge's text routines and amount conversions: pure functions, on
// narrow texts in the ANSI code page.  Positions count from 1 where the
// routines speak of positions.
#pragma once

#include <cstdint>
#include <string>

namespace bridge {

// Replaces the first occurrence of oldText in text by newText, and with all
// every further one, each search starting again at the beginning of the new
// text.  An empty oldText matches nothing.  That search may never end when
// newText is not shorter than oldText (newText may contain oldText, or
// recreate it with its neighbours); then the search goes on after the
// inserted text instead, so the routine always ends.  Positions are not
// limited to 255.
void ReplaceAll(const std::string& oldText, std::string& text, const std::string& newText, bool all);

// Field n (from 1) of text between occurrences of separator; empty pieces
// count; "" when n < 1 or there are fewer fields.  "" has one empty field.
std::string ExtractField(const std::string& text, std::int32_t n, char separator);

// The folder part of an executable's full path, its last separator kept:
// "C:\Till\pos.exe" gives "C:\Till\".  The search for the separator starts
// four characters before the end (the last four are never examined) and
// goes backwards; none found gives "".  The separator is the backslash, and
// natively also '/'.
std::string ExeDirectoryOf(const std::string& path);
// ExeDirectoryOf the host process's executable.
std::string ExeDirectory();

// Hundredths of a currency unit as the host reads them: status / 100 in
// general form, with at most two decimals, trailing zeros of the fraction
// dropped and no separator for a whole amount; worked out on the integer,
// never in binary floating point.  12345 -> "123,45", 12350 -> "123,5",
// 12300 -> "123", 0 -> "0", -150 -> "-1,5" (with ',').
std::string AmountText(std::int32_t hundredths, char decimalSeparator);

// An amount with four implied decimals (1.00 is 10000) in hundredths.  Whole
// hundredths are exact; a finer amount is rounded half away from zero
// (0.125 -> 13, -0.125 -> -13), as the two-decimal text of a currency
// amount is.  False, and *hundredths untouched, when the result does not fit
// a signed 32-bit integer.
bool ToHundredths(std::int64_t amount, std::int32_t* hundredths);

// Decimal digits with an optional leading sign, whose value fits a signed
// 32-bit integer, and nothing else.
bool ReadsAsInteger(const std::string& text, std::int32_t* value);

// Whether text contains word, without regard to ASCII case.
bool ContainsIgnoringCase(const std::string& text, const std::string& word);

}  // namespace bridge
