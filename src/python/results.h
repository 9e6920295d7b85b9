// C++ values to new Python objects; a failed allocation throws ErrorAlreadySet.
#pragma once

#include "python/python_api.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "python/ref.h"

namespace velt::python {

Ref text_result(std::string_view text);
Ref u64_result(std::uint64_t value);
Ref f64_result(double value);
Ref bool_result(bool value);
Ref none_result();
Ref optional_text_result(const std::optional<std::string>& text);
Ref text_list_result(const std::vector<std::string>& texts);
Ref count_map_result(const std::map<std::string, std::uint64_t>& counts);
Ref metric_map_result(const std::vector<std::pair<std::string_view, double>>& metrics);

// A new list built from `items` by `wrap`, which returns a Ref.
template <class Items, class Wrap>
Ref list_result(const Items& items, Wrap wrap);

}  // namespace velt::python

#include "python/errors.h"

namespace velt::python {

template <class Items, class Wrap>
Ref list_result(const Items& items, Wrap wrap) {
  Ref list = Ref::steal(check(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  Py_ssize_t index = 0;
  for (const auto& item : items) {
    Ref element = wrap(item);
    if (PyList_SetItem(list.get(), index++, element.release()) < 0) throw_error_set();
  }
  return list;
}

}  // namespace velt::python
