// Small helpers for the native tests: temporary directories and files.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace test_support {

// Creates a unique directory under /tmp from a tag, deletes such a tree, and reads or writes whole
// files in binary mode. MakeTempDir returns an empty string when mkdtemp fails.
inline std::string MakeTempDir(const char* tag) {
    std::string templ = std::string("/tmp/mvtest_") + tag + "_XXXXXX";
    char* made = mkdtemp(&templ[0]);
    return made != nullptr ? std::string(made) : std::string();
}

inline void RemoveTree(const std::string& dir) {
    // Only paths longer than five characters that start with /tmp/ are removed, so an empty string
    // from a failed MakeTempDir is ignored.
    if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
        // Write permission is restored first so rm can delete read-only entries.
        const std::string cmd = "chmod -R u+w '" + dir + "' 2>/dev/null; rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    // Streaming rdbuf copies every byte unchanged; a file that cannot be opened yields an empty
    // string.
    out << in.rdbuf();
    return out.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace test_support
