// Reading the simulator's cash log (mvsimGetCashLog): one line per movement
// of cash, with fields such as "stored=5000x1,2000x2" (value x count, "-"
// for nothing).
#pragma once

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace mvsim_cash_log {

// The field `key` of a line ("5000x1,2000x2"), empty when the line has none.
inline std::string FieldOf(const std::string& line, const std::string& key) {
    const std::size_t at = line.find(" " + key + "=");
    if (at == std::string::npos) return std::string();
    const std::size_t begin = at + key.size() + 2;
    return line.substr(begin, line.find(' ', begin) - begin);
}

// The sum of the pieces in a field such as "5000x1,2000x2"; "-" is nothing.
inline std::int64_t PiecesValue(const std::string& field) {
    std::int64_t total = 0;
    std::istringstream in(field);
    for (std::string piece; std::getline(in, piece, ',');) {
        const std::size_t x = piece.find('x');
        if (x == std::string::npos) continue;
        total += std::atoll(piece.substr(0, x).c_str()) * std::atoll(piece.substr(x + 1).c_str());
    }
    return total;
}

}  // namespace mvsim_cash_log
