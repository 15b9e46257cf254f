/*
 * Turns typed text into the till's commands and amounts, and amounts back into text. Money is held
 * as hundredths of a krona throughout: ParseKronor reads typed amounts into hundredths, Kronor and
 * PieceName print them. ParseCommand splits a line into words, matches the command name case-blind
 * and fills a Command, using ParseKronor for money arguments and ParseCount for plain integers.
 * Nothing here touches the device or the bridge.
 */
#include "tools/till/till_text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace till {

namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, such as UTF-8
    // letters.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Reads an optional minus sign and decimal digits only, with no blanks or plus sign, and stores
// the value only when it lies in [min, max].
bool ParseCount(const std::string& text, std::int32_t* value, std::int32_t min, std::int32_t max) {
    // With at most nine characters, strtol cannot overflow, so "-12" reads as -12 but any
    // ten-character number is refused whatever min and max allow.
    if (text.empty() || text.size() > 9) return false;
    std::size_t at = text[0] == '-' ? 1 : 0;
    // A lone "-" has no digits.
    if (at == text.size()) return false;
    for (std::size_t i = at; i < text.size(); ++i)
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    const long parsed = std::strtol(text.c_str(), nullptr, 10);
    if (parsed < min || parsed > max) return false;
    *value = static_cast<std::int32_t>(parsed);
    return true;
}

}  // namespace

std::string Kronor(std::int64_t hundredths) {
    // Negating hundredths + 1 and adding 1 back keeps the most negative int64 from overflowing.
    // Example: -14250 gives magnitude 14250 and then "-142,50 kr".
    const std::uint64_t magnitude =
        hundredths < 0 ? static_cast<std::uint64_t>(-(hundredths + 1)) + 1 : static_cast<std::uint64_t>(hundredths);
    char text[48];
    std::snprintf(text, sizeof text, "%s%llu,%02llu kr", hundredths < 0 ? "-" : "",
                  static_cast<unsigned long long>(magnitude / 100), static_cast<unsigned long long>(magnitude % 100));
    return text;
}

bool ParseKronor(const std::string& text, std::int64_t* hundredths) {
    constexpr std::int64_t kMaxKronor = 10000000;
    std::int64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        whole = whole * 10 + (text[i] - '0');
        // Checking inside the loop stops whole at 10 000 000 before another digit could overflow
        // it.
        if (whole > kMaxKronor) return false;
    }
    // At least one digit must come first, so "", ",50" and "-5" are refused.
    if (i == 0) return false;
    std::int64_t fraction = 0;
    if (i < text.size()) {
        if (text[i] != ',' && text[i] != '.') return false;
        const std::size_t digits = text.size() - i - 1;
        // The separator must be followed by exactly one or two digits and nothing else, so "142,"
        // and "142,505" fail.
        if (digits < 1 || digits > 2) return false;
        for (std::size_t j = i + 1; j < text.size(); ++j) {
            if (!std::isdigit(static_cast<unsigned char>(text[j]))) return false;
            fraction = fraction * 10 + (text[j] - '0');
        }
        // A single decimal means tenths: "142,5" gives fraction 50 and then 14250.
        if (digits == 1) fraction *= 10;
    }
    const std::int64_t total = whole * 100 + fraction;
    // "10000000" passes, but "10000000,01" (1 000 000 001 hundredths) does not.
    if (total > kMaxKronor * 100) return false;
    *hundredths = total;
    return true;
}

std::string PieceName(std::int32_t hundredths) {
    // These are the nine values of kDenominations, in hundredths.
    switch (hundredths) {
        case 100: return "1 kr coin";
        case 200: return "2 kr coin";
        case 500: return "5 kr coin";
        case 1000: return "10 kr coin";
        case 2000: return "20 kr note";
        case 5000: return "50 kr note";
        case 10000: return "100 kr note";
        case 20000: return "200 kr note";
        case 50000: return "500 kr note";
        default: return std::string();
    }
}

bool ParseCommand(const std::string& line, Command* command, std::string* error) {
    *command = Command();
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string word; in >> word;) words.push_back(word);
    // Every extracted word is non-empty, so words[0][0] is always a real character.
    if (words.empty() || words[0][0] == '#') return true;

    // Only the name is lowercased; arguments such as cashier ids keep their case, and error
    // messages quote the word as typed.
    const std::string name = Lower(words[0]);
    const std::size_t args = words.size() - 1;
    auto fail = [&](const std::string& message) {
        *error = message;
        return false;
    };
    // Each money argument is appended to command->amounts in the order it is read.
    auto amount = [&](std::size_t index, const char* what) {
        std::int64_t value = 0;
        if (!ParseKronor(words[index], &value)) {
            *error = std::string("not an amount of ") + what + ": \"" + words[index] + "\" (write e.g. 142 or 142,50)";
            return false;
        }
        command->amounts.push_back(value);
        return true;
    };
    auto noArguments = [&](CommandKind kind) {
        if (args != 0) return fail("\"" + name + "\" takes no arguments");
        command->kind = kind;
        return true;
    };

    if (name == "login") {
        if (args > 2) return fail("usage: login [cashier] [register]");
        command->kind = CommandKind::Login;
        // Omitted arguments default to cashier 1001 at register 7.
        command->text = args >= 1 ? words[1] : "1001";
        command->text2 = args >= 2 ? words[2] : "7";
        return true;
    }
    if (name == "feed") {
        if (args == 0) return fail("usage: feed <value>...  e.g. feed 100 20 5");
        for (std::size_t i = 1; i <= args; ++i)
            if (!amount(i, "a note or coin")) return false;
        command->kind = CommandKind::Feed;
        return true;
    }
    if (name == "pay") {
        if (args < 1 || args > 2) return fail("usage: pay <amount due> [<amount paid otherwise, e.g. by card>]");
        if (!amount(1, "the amount due")) return false;
        if (args == 2 && !amount(2, "the amount paid otherwise")) return false;
        // Pay always leaves two amounts, due then paid otherwise: "pay 142,50" gives {14250, 0}.
        if (args == 1) command->amounts.push_back(0);
        command->kind = CommandKind::Pay;
        return true;
    }
    if (name == "error") {
        command->kind = CommandKind::Error;
        // With no arguments the error is code 42 with this text; a code alone keeps the default
        // text.
        command->number = 42;
        command->text = "Coin path sensor fault";
        if (args >= 1 && !ParseCount(words[1], &command->number, -2147483647, 2147483647))
            return fail("not an error code: \"" + words[1] + "\"");
        if (args >= 2) {
            command->text.clear();
            // The words from the third on are joined with single blanks, so the original spacing
            // is not kept.
            for (std::size_t i = 2; i <= args; ++i) command->text += (i > 2 ? " " : "") + words[i];
        }
        return true;
    }
    if (name == "fill") {
        if (args != 2) return fail("usage: fill <value> <count>  e.g. fill 20 11");
        if (!amount(1, "a note or coin")) return false;
        // Fill stores the piece's value in amounts[0] and the count, from 0 to 32767, in number.
        if (!ParseCount(words[2], &command->number, 0, 32767)) return fail("not a count: \"" + words[2] + "\"");
        command->kind = CommandKind::Fill;
        return true;
    }
    if (name == "expect") {
        if (args == 0) return fail("usage: expect <result>  e.g. expect true, expect Ok");
        command->kind = CommandKind::Expect;
        // The expected result is every word after "expect", joined with single blanks, so "expect
        // Ok" gives "Ok".
        for (std::size_t i = 1; i <= args; ++i) command->text += (i > 1 ? " " : "") + words[i];
        return true;
    }
    if (name == "change") return noArguments(CommandKind::Change);
    if (name == "status") return noArguments(CommandKind::Status);
    if (name == "jam") return noArguments(CommandKind::Jam);
    if (name == "resetjam") return noArguments(CommandKind::ResetJam);
    if (name == "rebegin") return noArguments(CommandKind::ReBegin);
    if (name == "logout") return noArguments(CommandKind::Logout);
    if (name == "free") return noArguments(CommandKind::Free);
    if (name == "cassettes") return noArguments(CommandKind::Cassettes);
    if (name == "help" || name == "?") return noArguments(CommandKind::Help);
    if (name == "quit" || name == "exit") return noArguments(CommandKind::Quit);
    return fail("unknown command \"" + words[0] + "\" (type help)");
}

const char* CommandHelp() {
    // The usage and defaults listed here should be kept in step with ParseCommand.
    return "  login [cashier] [register]  log a cashier in (default 1001 at register 7)\n"
           "  feed <value>...             the customer feeds notes or coins, e.g. feed 100 20 5\n"
           "  pay <due> [<other>]         finish the sale: amount due, and what was paid otherwise (card)\n"
           "  change                      change the money fed in\n"
           "  status                      the recycler's overall status\n"
           "  jam                         the next piece fed gets stuck\n"
           "  error [<code> [<text>]]     the recycler reports a device error now (default 42)\n"
           "  resetjam                    clear a jam that the recycler reports\n"
           "  rebegin                     give back what was fed and begin a new deposit\n"
           "  logout                      log the cashier out\n"
           "  free                        release the recycler (last)\n"
           "  cassettes                   show the cassettes\n"
           "  fill <value> <count>        service engineer: set a cassette's count\n"
           "  expect <result>             stop with a failure unless the last result reads so\n"
           "  help                        this list\n"
           "  quit                        log out, free and end\n"
           "Amounts in kronor: 142 or 142,50.  Lines starting with # are comments.\n";
}

}  // namespace till
