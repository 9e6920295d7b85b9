// Result conversions: text, numbers, booleans, lists and maps.
#include "python/results.h"

namespace velt::python {

Ref text_result(std::string_view text) {
  // The explicit length lets embedded NUL bytes through, and a null result from Python becomes an
  // ErrorAlreadySet throw via check.
  return Ref::steal(check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

Ref u64_result(std::uint64_t value) { return Ref::steal(check(PyLong_FromUnsignedLongLong(value))); }

Ref f64_result(double value) { return Ref::steal(check(PyFloat_FromDouble(value))); }

// Hands back the interpreter's shared True or False object rather than creating one, so nothing
// can fail here.
Ref bool_result(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

Ref none_result() { return Ref::borrow(Py_None); }

Ref optional_text_result(const std::optional<std::string>& text) {
  return text ? text_result(*text) : none_result();
}

Ref text_list_result(const std::vector<std::string>& texts) {
  return list_result(texts, [](const std::string& text) { return text_result(text); });
}

Ref count_map_result(const std::map<std::string, std::uint64_t>& counts) {
  // Keys arrive in ascending std::map order, which the dict keeps as its insertion order.
  // PyDict_SetItem does not steal references, so key and value stay owned by their Refs, unlike
  // list_result, which releases each element.
  Ref dict = Ref::steal(check(PyDict_New()));
  for (const auto& [name, count] : counts) {
    Ref key = text_result(name);
    Ref value = u64_result(count);
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) throw_error_set();
  }
  return dict;
}

Ref metric_map_result(const std::vector<std::pair<std::string_view, double>>& metrics) {
  Ref dict = Ref::steal(check(PyDict_New()));
  // A repeated name overwrites the earlier value but keeps the earlier position in the dict.
  for (const auto& [name, value] : metrics) {
    Ref key = text_result(name);
    Ref number = f64_result(value);
    if (PyDict_SetItem(dict.get(), key.get(), number.get()) < 0) throw_error_set();
  }
  return dict;
}

}  // namespace velt::python
