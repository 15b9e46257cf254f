// Settings-file values through the system's own profile reader.
#include <windows.h>

#include <string>

#include "platform/profile.h"

namespace platform {

std::string ReadProfileString(const std::string& fileName, const std::string& section, const std::string& key,
                              const std::string& defaultValue) {
    char buffer[kProfileBufferSize];
    const DWORD n = GetPrivateProfileStringA(section.c_str(), key.c_str(), defaultValue.c_str(), buffer,
                                             static_cast<DWORD>(sizeof buffer), fileName.c_str());
    // The returned count excludes the terminator; the clamp keeps the length inside the buffer,
    // leaving room for the terminator. A missing key yields defaultValue.
    return std::string(buffer, n < sizeof buffer ? n : sizeof buffer - 1);
}

}  // namespace platform
