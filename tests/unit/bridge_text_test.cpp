// The bridge's text routines and amount conversions.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "bridge/text.h"
#include "platform/dynlib.h"

namespace {

// Each row gives the searched text, the input, the replacement, the repeat flag and the expected
// output. With the flag set, every round searches from the start again, so a replacement can
// create the next match: "aabab" with "ab" -> "ba" goes abaab, baaab, baaba, babaa and then bbaaa.
// With the flag clear, only the first match changes.
TEST(BridgeText, ReplaceAll) {
    const struct {
        const char* oldText;
        const char* text;
        const char* newText;
        bool all;
        const char* result;
    } cases[] = {
        {",", "1,50", "", true, "150"},
        {",", "150", "", true, "150"},
        {",", "1,000,50", "", true, "100050"},
        {",", "1,000,50", "", false, "1000,50"},
        {"ab", "aabb", "", true, ""},  // every search starts again at the beginning
        {"aa", "aaaa", "a", true, "a"},
        {",", ",,", ".", true, ".."},
        // Not shorter, and the search from the start ends all the same.
        {"ab", "aabab", "ba", true, "bbaaa"},
        {"ab", "xabyab", "AB", true, "xAByAB"},
        {"ab", "aab", "bbaa", false, "abbaa"},
        {"", "abc", "x", true, "abc"},
        {"x", "", "y", true, ""},
    };
    for (const auto& c : cases) {
        // ReplaceAll edits its second argument in place, so every case starts from a fresh copy of
        // the input.
        std::string text = c.text;
        bridge::ReplaceAll(c.oldText, text, c.newText, c.all);
        EXPECT_EQ(c.result, text) << c.oldText << " in " << c.text << " by " << c.newText;
    }
}

// A replacement that recreates an occurrence at every round would never
// end: it stops after as many rounds as the text had characters, plus one.
TEST(BridgeText, ReplaceAllThatNeverEndsStops) {
    // The cap comes from the starting length: "aab" has three characters, so at most 3 + 1 = 4
    // rounds run, although the text has grown to eleven characters when they end.
    std::string growing = "aab";  // "ab" -> "bbaa" gives "abbaa", "bbaabaa", ...
    bridge::ReplaceAll("ab", growing, "bbaa", true);
    EXPECT_EQ("bbbbaabaaaa", growing);  // four rounds: abbaa, bbaabaa, bbabbaaaa, bbbbaabaaaa
    // Replacing "," by "," matches in every round, until the four rounds that three characters
    // allow run out.
    std::string same = "x,y";
    bridge::ReplaceAll(",", same, ",", true);
    EXPECT_EQ("x,y", same);
}

TEST(BridgeText, ReplaceAllReachesBeyondPosition255) {
    // The only comma sits at index 300 of a 302-character text, so it is removed only if the
    // search position can run past 255.
    std::string text = std::string(300, '1') + ",5";
    bridge::ReplaceAll(",", text, "", true);
    EXPECT_EQ(std::string(300, '1') + "5", text);
}

// Fields count from 1 and every separator splits, so doubled separators enclose an empty field and
// a leading separator makes field 1 empty. A number of 0, a negative number or one past the last
// field gives "", up to the largest 32-bit value.
TEST(BridgeText, ExtractField) {
    const struct {
        const char* text;
        std::int32_t n;
        char separator;
        const char* field;
    } cases[] = {
        {"12 KVAR", 1, ' ', "12"},  {"12 KVAR", 2, ' ', "KVAR"}, {"12", 2, ' ', ""},
        {"12  KVAR", 2, ' ', ""},   {"12  KVAR", 3, ' ', "KVAR"}, {"", 1, ' ', ""},
        {"", 2, ' ', ""},           {"a;b;c", 3, ';', "c"},       {"a;b;c", 4, ';', ""},
        {"a;b", 0, ';', ""},        {"a;b", -1, ';', ""},         {" x", 1, ' ', ""},
        {"x ", 2, ' ', ""},         {"a;b", std::numeric_limits<std::int32_t>::max(), ';', ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.field, bridge::ExtractField(c.text, c.n, c.separator)) << c.text << " #" << c.n;
}

// The result runs up to and including the last backslash before the final four characters, or is
// empty when there is none: "C:\Till\pos.exe" gives "C:\Till\".
TEST(BridgeText, ExeDirectory) {
    const struct {
        const char* path;
        const char* directory;
    } cases[] = {
        {"C:\\Till\\pos.exe", "C:\\Till\\"},
        {"C:\\pos.exe", "C:\\"},
        {"\\\\server\\share\\Kassa\\till.exe", "\\\\server\\share\\Kassa\\"},
        {"pos.exe", ""},
        {"", ""},
        {"C:\\a\\b", ""},       // the last four characters are never examined
        {"C:\\a\\bcde", "C:\\a\\"},
        {"C:\\dir\\", "C:\\"},  // a separator within the last four does not count
    };
    for (const auto& c : cases) EXPECT_EQ(c.directory, bridge::ExeDirectoryOf(c.path)) << c.path;
}

TEST(BridgeText, ExeDirectoryOfThisProcess) {
    const std::string exe = platform::ExecutableFileName();
    const std::string directory = bridge::ExeDirectory();
    ASSERT_FALSE(directory.empty());
    // rfind from position 0 can only match at index 0, so this is a starts-with check on the
    // executable's path.
    EXPECT_EQ(0u, exe.rfind(directory, 0));
    // No slash after the prefix means the directory reaches the last slash of the path.
    EXPECT_EQ(std::string::npos, exe.find('/', directory.size()));
}

// Hundredths are printed with the given separator, and trailing zeros of the two decimals are
// dropped, the separator too when both are zero: 12350 gives "123,5" and 12300 gives "123". Values
// between -1 and 0 keep their sign ("-0,05"), and the 32-bit minimum prints without overflowing.
TEST(BridgeText, AmountText) {
    const struct {
        std::int32_t hundredths;
        const char* comma;
        const char* point;
    } cases[] = {
        {12345, "123,45", "123.45"},
        {12350, "123,5", "123.5"},
        {12300, "123", "123"},
        {0, "0", "0"},
        {-150, "-1,5", "-1.5"},
        {5, "0,05", "0.05"},
        {-5, "-0,05", "-0.05"},
        {-100, "-1", "-1"},
        {std::numeric_limits<std::int32_t>::max(), "21474836,47", "21474836.47"},
        {std::numeric_limits<std::int32_t>::min(), "-21474836,48", "-21474836.48"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.comma, bridge::AmountText(c.hundredths, ',')) << c.hundredths;
        EXPECT_EQ(c.point, bridge::AmountText(c.hundredths, '.')) << c.hundredths;
    }
}

// The input is a hundred times finer than a hundredth: 265500 gives 2655, and a remainder of 50
// moves away from zero, so -1250 gives -13. 214748364750 would round to 2147483648, one past the
// 32-bit maximum, so it is refused.
TEST(BridgeText, ToHundredths) {
    const struct {
        std::int64_t amount;
        bool fits;
        std::int32_t hundredths;
    } cases[] = {
        {265500, true, 2655},
        {0, true, 0},
        {-265500, true, -2655},
        {100, true, 1},
        {149, true, 1},   // finer than a hundredth: half away from zero
        {150, true, 2},
        {-149, true, -1},
        {-150, true, -2},
        {1250, true, 13},
        {-1250, true, -13},
        {214748364700LL, true, 2147483647},
        {214748364749LL, true, 2147483647},
        {214748364750LL, false, 0},
        {-214748364800LL, true, std::numeric_limits<std::int32_t>::min()},
        {-214748364850LL, false, 0},
        {std::numeric_limits<std::int64_t>::max(), false, 0},
        {std::numeric_limits<std::int64_t>::min(), false, 0},
    };
    for (const auto& c : cases) {
        std::int32_t hundredths = 12345;
        EXPECT_EQ(c.fits, bridge::ToHundredths(c.amount, &hundredths)) << c.amount;
        EXPECT_EQ(c.fits ? c.hundredths : 12345, hundredths) << c.amount;
    }
}

// The whole text must be an optional sign followed by decimal digits in the 32-bit range. Any
// space, letter, prefix or second sign makes it false, and "-0" reads as 0.
TEST(BridgeText, ReadsAsInteger) {
    const struct {
        const char* text;
        bool integer;
        std::int32_t value;
    } cases[] = {
        {"0", true, 0},           {"7", true, 7},           {"-0", true, 0},
        {"+12", true, 12},        {"-2147483648", true, std::numeric_limits<std::int32_t>::min()},
        {"2147483647", true, std::numeric_limits<std::int32_t>::max()},
        {"2147483648", false, 0}, {"99999999999999999999", false, 0},
        {"", false, 0},           {"-", false, 0},          {"+", false, 0},
        {" 1", false, 0},         {"1 ", false, 0},         {"1a", false, 0},
        {"0x10", false, 0},       {"$10", false, 0},        {"--1", false, 0},
    };
    for (const auto& c : cases) {
        // The sentinel must survive every refused text.
        std::int32_t value = -99;
        EXPECT_EQ(c.integer, bridge::ReadsAsInteger(c.text, &value)) << c.text;
        EXPECT_EQ(c.integer ? c.value : -99, value) << c.text;
    }
}

// Letter case is ignored anywhere in the text. An empty text, a near miss, and a byte above 127
// where the K belongs all fail.
TEST(BridgeText, ContainsIgnoringCase) {
    EXPECT_TRUE(bridge::ContainsIgnoringCase("BLOCK", "block"));
    EXPECT_TRUE(bridge::ContainsIgnoringCase("xxBlOcKyy", "block"));
    EXPECT_FALSE(bridge::ContainsIgnoringCase("blok", "block"));
    EXPECT_FALSE(bridge::ContainsIgnoringCase("", "block"));
    EXPECT_FALSE(bridge::ContainsIgnoringCase("BLOC\xC4", "block"));
}

}  // namespace
