// Interned attribute names, made at module initialisation and kept for the process.
#include "python/names.h"

namespace velt::python {

namespace {
InternedNames g_names;
}

bool intern_names() {
  if (g_names.all == nullptr) g_names.all = PyUnicode_InternFromString("__all__");
  if (g_names.name == nullptr) g_names.name = PyUnicode_InternFromString("__name__");
  if (g_names.module == nullptr) g_names.module = PyUnicode_InternFromString("__module__");
  return g_names.all != nullptr && g_names.name != nullptr && g_names.module != nullptr;
}

const InternedNames& names() noexcept { return g_names; }

}  // namespace velt::python
