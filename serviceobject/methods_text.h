// Shared by the OPOS methods.  BSTR parameters are read as ANSI text by
// their length (platform::BstrToAnsi), so embedded zero characters are kept
// and a null BSTR is the empty text.
#pragma once

#include "platform/com_util.h"

namespace so_methods {

// Shown in an entry line in place of a value behind a null pointer.
constexpr const char kNullArgument[] = "(null)";

}  // namespace so_methods
