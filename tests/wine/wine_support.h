// Helpers for the test programs of the Windows builds: scratch directories
// under the Windows temp directory and whole-file reads and writes in binary
// mode (so that CR LF line ends stay visible).
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace wine_support {

// A new, empty directory "<temp>\mvtest_<pid>_<tag>_<n>"; empty on failure.
inline std::string MakeTempDir(const char* tag) {
    char temp[MAX_PATH];
    const DWORD n = GetTempPathA(MAX_PATH, temp);
    if (n == 0 || n >= MAX_PATH) return std::string();
    static unsigned counter = 0;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char path[MAX_PATH];
        std::snprintf(path, sizeof path, "%smvtest_%lu_%s_%u", temp, GetCurrentProcessId(), tag, ++counter);
        if (CreateDirectoryA(path, nullptr)) return path;
        if (GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    return std::string();
}

// Deletes a directory and everything in it, read-only files included.
inline void RemoveTree(const std::string& dir) {
    if (dir.size() < 4) return;  // never a drive root
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::string name = data.cFileName;
            if (name == "." || name == "..") continue;
            const std::string path = dir + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(path);
            } else {
                SetFileAttributesA(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileA(path.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}

inline bool FileExists(const std::string& path) {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The file's bytes; empty when it is missing.
inline std::string ReadFile(const std::string& path) {
    std::string content;
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return content;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) content.append(buffer, n);
    std::fclose(f);
    return content;
}

inline bool WriteFile(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    return std::fclose(f) == 0 && ok;
}

// The service object's trace: every mvopos_*.log of `dir`, one after the other.
inline std::string TraceFilesText(const std::string& dir) {
    std::string text;
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\mvopos_*.log").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return text;
    do {
        text += ReadFile(dir + "\\" + data.cFileName);
    } while (FindNextFileA(find, &data));
    FindClose(find);
    return text;
}

// The trace's lines from `from` on, each without its stamp ("w49 12:51:38.746 ")
// and line end: "## DLL Name: MV_Changer.dll", "=> CMintVaultSO::Close()".
inline std::vector<std::string> TraceLinesFrom(const std::string& trace, std::size_t from) {
    const std::size_t kStampLength = 17;
    std::vector<std::string> lines;
    std::size_t begin = from;
    while (begin < trace.size()) {
        std::size_t end = trace.find('\n', begin);
        if (end == std::string::npos) end = trace.size();
        std::string line = trace.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line.size() > kStampLength ? line.substr(kStampLength) : std::string());
        begin = end + 1;
    }
    return lines;
}

}  // namespace wine_support
