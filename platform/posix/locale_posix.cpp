// The C library's idea of the decimal separator.
#include <clocale>

#include "platform/locale.h"

namespace platform {
namespace detail {

char SystemDecimalSeparator() {
    const std::lconv* conv = std::localeconv();
    if (conv == nullptr || conv->decimal_point == nullptr) return '\0';
    return conv->decimal_point[0];
}

}  // namespace detail
}  // namespace platform
