// What the running CPython offers beyond the 3.9 stable ABI this module is
// built against. Newer features are only used where the runtime has them.
#pragma once

namespace velt::python {

// CPython 3.10 and later: METH_FASTCALL methods and immutable heap types are
// part of the stable ABI.
bool runtime_is_3_10_or_later() noexcept;

}  // namespace velt::python
