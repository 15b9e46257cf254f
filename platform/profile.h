// Reading one value of an INI settings file ("[section]" lines, then
// "key=value" lines), as Windows' GetPrivateProfileStringA does.
//
// On Windows it is that call, into a buffer of kProfileBufferSize characters.
// Natively a small reader follows the same rules:
//   - section and key names match without regard to ASCII case;
//   - blanks (spaces, tabs) around names and values are trimmed, and a line
//     may end in CR LF;
//   - a value enclosed in matching double or single quotes loses them;
//   - lines starting with ';' are comments; lines that are neither a section
//     nor hold '=' are ignored;
//   - the first matching section and, within it, the first matching key win;
//   - a missing file, section or key gives the default (trailing blanks of the
//     default removed, as Windows does);
//   - at most kProfileBufferSize - 1 characters of a value (or of the
//     default) are returned.
// The file is only read.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

constexpr std::size_t kProfileBufferSize = 2048;

std::string ReadProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                              const std::string& defaultValue);

}  // namespace platform
