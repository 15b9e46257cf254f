// Pure pieces of the till program: money as text, wide text as UTF-8, and
// the typed commands.  No device, no bridge: the unit tests use them alone.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/text.h"

namespace till {

// Wide text as UTF-8, from the platform layer.
using platform::WideToUtf8;

// Hundredths of a krona as a Swedish amount: 14250 -> "142,50 kr".
std::string Kronor(std::int64_t hundredths);

// An amount of money as typed: whole kronor ("142") or with one or two
// decimals after a comma or a point ("142,5", "142.50").  No sign, no
// thousands separators, at most 10 000 000 kr.  False for anything else.
bool ParseKronor(const std::string& text, std::int64_t* hundredths);

// What a banknote or coin of the simulated recycler is called: "100 kr note",
// "5 kr coin"; empty for a value it does not take.
std::string PieceName(std::int32_t hundredths);

enum class CommandKind {
    Nothing,    // a blank line or a comment (#)
    Login,      // login [cashier] [register]
    Feed,       // feed <value>...      one piece per value
    Pay,        // pay <due> [<paid otherwise>]
    Change,     // change
    Status,     // status
    Jam,        // jam                  the next piece fed sticks
    Error,      // error [<code> [<text>]]
    ResetJam,   // resetjam
    ReBegin,    // rebegin
    Logout,     // logout
    Free,       // free
    Cassettes,  // cassettes
    Fill,       // fill <value> <count>  a service engineer sets a cassette
    Expect,     // expect <text>        the last result must read so
    Help,       // help
    Quit        // quit, exit
};

struct Command {
    CommandKind kind = CommandKind::Nothing;
    std::vector<std::int64_t> amounts;  // hundredths: pieces, due and paid otherwise, a fill's value
    std::int32_t number = 0;            // an error code, a fill's count
    std::string text;                   // cashier id, an error text, an expected result
    std::string text2;                  // cash-register id
};

// Reads one command line (words separated by blanks; the command's name in
// any case).  False with a message for the operator when the line is not a
// command or its arguments do not read.
bool ParseCommand(const std::string& line, Command* command, std::string* error);

// The typed commands, one a line, for "help".
const char* CommandHelp();

}  // namespace till
