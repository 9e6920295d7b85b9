// The running CPython's version, read once from its version text.
#include "python/python_api.h"

#include <cstdlib>

namespace velt::python {

bool runtime_is_3_10_or_later() noexcept {
  // Py_GetVersion is plain C and safe while the extension is loading; its text starts "3.MINOR.".
  static const bool answer = [] {
    const char* version = Py_GetVersion();
    char* rest = nullptr;
    const long major = std::strtol(version, &rest, 10);
    const long minor = (rest != nullptr && *rest == '.') ? std::strtol(rest + 1, nullptr, 10) : 0;
    return major > 3 || (major == 3 && minor >= 10);
  }();
  return answer;
}

}  // namespace velt::python
