// The till program's pure pieces: typed amounts, money as text, wide text as
// UTF-8 and the command reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tools/till/till_text.h"

namespace {

using till::Command;
using till::CommandKind;

// Amounts come back in hundredths: a comma or a point starts up to two decimals, a single decimal
// digit counts as tens ("142,5" gives 14250), leading zeros are read past ("007" gives 700), and
// 9999999,99 is accepted.
TEST(TillText, ParseKronorReadsWholeAndDecimalAmounts) {
    const struct {
        const char* text;
        std::int64_t hundredths;
    } cases[] = {{"0", 0},           {"142", 14200},     {"142,5", 14250},         {"142.50", 14250},
                 {"0,05", 5},        {"007", 700},       {"10000000", 1000000000}, {"9999999,99", 999999999}};
    for (const auto& c : cases) {
        std::int64_t value = -1;
        EXPECT_TRUE(till::ParseKronor(c.text, &value)) << c.text;
        EXPECT_EQ(value, c.hundredths) << c.text;
    }
}

// Refused: empty text, signs, a missing whole or decimal part, three decimals, digit grouping,
// trailing letters, and anything above 10000000 kronor. value is preset to 77, so a refusal that
// still writes through the pointer fails.
TEST(TillText, ParseKronorRefusesWhatIsNoAmountAndLeavesTheValue) {
    for (const char* text : {"", "-5", "+5", ",5", "5,", "5,555", "1 000", "1.000,00", "12kr", "abc", "5,5x",
                             "10000000,01", "99999999999999999999"}) {
        std::int64_t value = 77;
        EXPECT_FALSE(till::ParseKronor(text, &value)) << text;
        EXPECT_EQ(value, 77) << text;
    }
}

// Hundredths print as kronor with two decimals after a comma, followed by " kr"; the int64 minimum
// prints its whole magnitude after the minus sign.
TEST(TillText, KronorWritesTwoDecimalsWithAComma) {
    EXPECT_EQ(till::Kronor(14250), "142,50 kr");
    EXPECT_EQ(till::Kronor(5), "0,05 kr");
    EXPECT_EQ(till::Kronor(0), "0,00 kr");
    EXPECT_EQ(till::Kronor(-150), "-1,50 kr");
    EXPECT_EQ(till::Kronor(std::numeric_limits<std::int64_t>::min()), "-92233720368547758,08 kr");
}

// An embedded NUL survives because the length is passed, and a null pointer gives empty text. A
// lone surrogate becomes the replacement character EF BF BD. The branch follows the size of
// wchar_t: with 2 bytes a surrogate pair joins into one four-byte sequence, while with 4 bytes the
// code point is encoded directly and a value above 0x10FFFF is replaced.
TEST(TillText, WideToUtf8EncodesSwedishLettersAndReplacesBrokenCharacters) {
    EXPECT_EQ(till::WideToUtf8(L"L\u00e5g H\u00f6g \u00c4"), "L\xc3\xa5g H\xc3\xb6g \xc3\x84");
    EXPECT_EQ(till::WideToUtf8(L"\u20ac"), "\xe2\x82\xac");
    EXPECT_EQ(till::WideToUtf8(std::wstring(L"a\0b", 3)), std::string("a\0b", 3));
    EXPECT_EQ(till::WideToUtf8(nullptr, 5), "");
    // A lone surrogate is no character.
    const wchar_t lone[] = {static_cast<wchar_t>(0xD800), L'x'};
    EXPECT_EQ(till::WideToUtf8(lone, 2), "\xef\xbf\xbdx");
    if (sizeof(wchar_t) == 2) {
        const wchar_t pair[] = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
        EXPECT_EQ(till::WideToUtf8(pair, 2), "\xf0\x9f\x98\x80");
    } else {
        const wchar_t outside[] = {static_cast<wchar_t>(0x1F600), static_cast<wchar_t>(0x110000)};
        EXPECT_EQ(till::WideToUtf8(outside, 2), "\xf0\x9f\x98\x80\xef\xbf\xbd");
    }
}

// Only the listed denominations have names; 300 and negative values give empty text.
TEST(TillText, PieceNamesCoverTheRecyclersValuesOnly) {
    EXPECT_EQ(till::PieceName(100), "1 kr coin");
    EXPECT_EQ(till::PieceName(1000), "10 kr coin");
    EXPECT_EQ(till::PieceName(2000), "20 kr note");
    EXPECT_EQ(till::PieceName(50000), "500 kr note");
    EXPECT_EQ(till::PieceName(300), "");
    EXPECT_EQ(till::PieceName(-100), "");
}

// Leading and trailing spaces are dropped, and command words match regardless of case; a bare
// login fills in "1001" and "7".
TEST(TillText, ParseCommandReadsEachCommandAndItsArguments) {
    Command c;
    std::string error;
    ASSERT_TRUE(till::ParseCommand("  LOGIN  ", &c, &error));
    EXPECT_EQ(c.kind, CommandKind::Login);
    EXPECT_EQ(c.text, "1001");
    EXPECT_EQ(c.text2, "7");
    ASSERT_TRUE(till::ParseCommand("login 42 9", &c, &error));
    EXPECT_EQ(c.text, "42");
    EXPECT_EQ(c.text2, "9");

    // Each feed argument is an amount read like ParseKronor, so 0,5 becomes 50.
    ASSERT_TRUE(till::ParseCommand("feed 100 20 0,5", &c, &error));
    EXPECT_EQ(c.kind, CommandKind::Feed);
    EXPECT_EQ(c.amounts, (std::vector<std::int64_t>{10000, 2000, 50}));

    // pay yields two amounts, and a missing second one is 0.
    ASSERT_TRUE(till::ParseCommand("pay 142,50", &c, &error));
    EXPECT_EQ(c.kind, CommandKind::Pay);
    EXPECT_EQ(c.amounts, (std::vector<std::int64_t>{14250, 0}));
    ASSERT_TRUE(till::ParseCommand("pay 350 300", &c, &error));
    EXPECT_EQ(c.amounts, (std::vector<std::int64_t>{35000, 30000}));

    ASSERT_TRUE(till::ParseCommand("error", &c, &error));
    EXPECT_EQ(c.kind, CommandKind::Error);
    EXPECT_EQ(c.number, 42);
    EXPECT_FALSE(c.text.empty());
    // The number may be negative, and the rest of the line becomes the text, with runs of spaces
    // joined into one.
    ASSERT_TRUE(till::ParseCommand("error -7 Cassette  door open", &c, &error));
    EXPECT_EQ(c.number, -7);
    EXPECT_EQ(c.text, "Cassette door open");

    // fill gives one amount, the denomination, and puts the count in number.
    ASSERT_TRUE(till::ParseCommand("fill 20 11", &c, &error));
    EXPECT_EQ(c.kind, CommandKind::Fill);
    EXPECT_EQ(c.amounts, (std::vector<std::int64_t>{2000}));
    EXPECT_EQ(c.number, 11);

    ASSERT_TRUE(till::ParseCommand("expect Sedel/mynt fastnat", &c, &error));
    EXPECT_EQ(c.kind, CommandKind::Expect);
    EXPECT_EQ(c.text, "Sedel/mynt fastnat");

    const struct {
        const char* line;
        CommandKind kind;
    } plain[] = {{"change", CommandKind::Change},     {"Status", CommandKind::Status},
                 {"jam", CommandKind::Jam},           {"resetjam", CommandKind::ResetJam},
                 {"rebegin", CommandKind::ReBegin},   {"logout", CommandKind::Logout},
                 {"free", CommandKind::Free},         {"cassettes", CommandKind::Cassettes},
                 {"help", CommandKind::Help},         {"?", CommandKind::Help},
                 {"quit", CommandKind::Quit},         {"exit", CommandKind::Quit},
                 {"", CommandKind::Nothing},          {"   ", CommandKind::Nothing},
                 {"# pay 5", CommandKind::Nothing},   {"#", CommandKind::Nothing}};
    for (const auto& p : plain) {
        // kind is preset to a value other than the expected one, so a parse that leaves kind
        // untouched cannot pass by chance.
        c.kind = CommandKind::Quit == p.kind ? CommandKind::Nothing : CommandKind::Quit;
        EXPECT_TRUE(till::ParseCommand(p.line, &c, &error)) << p.line;
        EXPECT_EQ(c.kind, p.kind) << p.line;
    }
}

// Every bad line must both fail and leave a message: unknown words, missing, extra or unreadable
// arguments, and numbers out of range.
TEST(TillText, ParseCommandRefusesBadLinesWithAMessage) {
    for (const char* line : {"sell 5", "feed", "feed 100 x", "feed -5", "pay", "pay 1 2 3", "pay 5,555",
                             "pay 10 card", "login a b c", "error x", "error 99999999999", "fill 20",
                             "fill 20 -1", "fill 20 40000", "fill x 5", "expect", "change now", "quit 1"}) {
        Command c;
        std::string error;
        EXPECT_FALSE(till::ParseCommand(line, &c, &error)) << line;
        EXPECT_FALSE(error.empty()) << line;
    }
}

}  // namespace
