// Environment variables of the process.
#pragma once

#include <string>

namespace platform {

// True and the value when the variable is set to a non-empty text.  An
// empty value counts as not set, as it does on Windows.
bool GetEnvironmentText(const char* name, std::string* value);

// Sets the variable, or removes it when value is null.
void SetEnvironmentText(const char* name, const char* value);

}  // namespace platform
