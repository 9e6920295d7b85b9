// The one door to CPython's C API: Python.h under the 3.9 stable ABI this module is
// built against, and the few later additions it uses where the running CPython has them.
#pragma once

#include <Python.h>

namespace velt::python {

// METH_FASTCALL's value, part of the stable ABI from CPython 3.10 on.
inline constexpr int FASTCALL_FLAG = 0x0080;

// Py_TPFLAGS_IMMUTABLETYPE's bit, part of the stable ABI from CPython 3.10 on:
// the class itself refuses attribute assignment. 3.9 gives the bit no meaning.
inline constexpr unsigned int IMMUTABLE_TYPE_FLAG = 1U << 8;

// Whether the running CPython is 3.10 or later, so that both of the above may be used.
bool runtime_is_3_10_or_later() noexcept;

}  // namespace velt::python
