// The few file-system operations the libraries use.
#pragma once

#include <string>

namespace platform {

#if defined(_WIN32)
constexpr char kPathSeparator = '\\';
#else
constexpr char kPathSeparator = '/';
#endif

// Longest path, terminator included, that the libraries handle (MAX_PATH).
constexpr std::size_t kMaxPath = 260;

inline bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

enum class CreateDirectoryResult { Created, AlreadyExists, Failed };

// Creates the last component of path only (no parents).
CreateDirectoryResult CreateOneDirectory(const std::string& path);

// Clears or sets the file's read-only attribute; false when the file is
// missing or the attribute cannot be changed.
bool MakeFileWritable(const std::string& path);
bool MakeFileReadOnly(const std::string& path);

// True when the file exists and may not be written (its read-only attribute).
bool IsFileReadOnly(const std::string& path);

}  // namespace platform
