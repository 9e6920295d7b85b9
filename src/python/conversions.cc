// Argument conversions with CPython's own failures where it has them.
#include "python/conversions.h"

#include <algorithm>
#include <limits>

#include "python/ref.h"
#include "text/utf8.h"

namespace velt::python {

namespace {

[[noreturn]] void raise_not_a(PyObject* object, const char* expected) {
  raise(PyExc_TypeError, "'" + type_name_of(object) + "' object cannot be converted to '" + expected + "'");
}

// An int for `object`: itself, or the result of its __index__.
Ref as_index(PyObject* object) {
  if (PyLong_Check(object)) return Ref::borrow(object);
  return Ref::steal(check(PyNumber_Index(object)));
}

// NumPy's bool scalar type, recognised by module and name so NumPy is never imported.
bool is_numpy_bool(PyObject* object) {
  static PyObject* known_type = nullptr;  // strong reference once seen; types outlive us
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  if (type == known_type) return true;
  if (known_type != nullptr) return false;
  Ref module = Ref::steal(PyObject_GetAttrString(type, "__module__"));
  Ref name = Ref::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  const bool match = PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
                     PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                     (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                      PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
  if (match) known_type = Ref::borrow(type).release();
  return match;
}

// Short texts (tokens, names) are copied out as code points and encoded here,
// which spares CPython building and freeing a bytes object per call.
constexpr Py_ssize_t SHORT_TEXT = 64;

// UTF-8 of `length` code points into `out` (room for 4 bytes each); false at
// a surrogate, which only CPython's encoder reports properly.
bool encode_utf8(const Py_UCS4* code_points, Py_ssize_t length, char* out, std::size_t& size) {
  char* end = out;
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = code_points[i];
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    end = text::encode_code_point(end, c);
  }
  size = static_cast<std::size_t>(end - out);
  return true;
}

}  // namespace

std::string to_text(PyObject* object) {
  if (!PyUnicode_Check(object)) raise_not_a(object, "str");
  const Py_ssize_t length = PyUnicode_GetLength(object);
  if (length < 0) throw_error_set();
  if (length <= SHORT_TEXT) {
    Py_UCS4 code_points[SHORT_TEXT];
    char utf8[SHORT_TEXT * 4];
    std::size_t size = 0;
    if (PyUnicode_AsUCS4(object, code_points, SHORT_TEXT, 0) == nullptr) throw_error_set();
    if (encode_utf8(code_points, length, utf8, size)) return std::string(utf8, size);
  }
  Ref bytes = Ref::steal(check(PyUnicode_AsUTF8String(object)));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(bytes.get(), &data, &size) < 0) throw_error_set();
  return std::string(data, static_cast<std::size_t>(size));
}

std::uint32_t to_u32(PyObject* object) {
  Ref index = as_index(object);
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) throw_error_set();
  if (overflow != 0 || value < 0 || value > static_cast<long long>(std::numeric_limits<std::uint32_t>::max())) {
    raise(PyExc_OverflowError, "out of range integral type conversion attempted");
  }
  return static_cast<std::uint32_t>(value);
}

std::uint64_t to_u64(PyObject* object) {
  Ref index = as_index(object);
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw_error_set();
  return value;
}

double to_f64(PyObject* object) {
  const double value = PyFloat_AsDouble(object);
  if (value == -1.0 && PyErr_Occurred()) throw_error_set();
  return value;
}

bool to_bool(PyObject* object) {
  if (object == Py_True) return true;
  if (object == Py_False) return false;
  if (is_numpy_bool(object)) {
    const int truth = PyObject_IsTrue(object);
    if (truth < 0) throw_error_set();
    return truth == 1;
  }
  raise_not_a(object, "bool");
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> to_spans(PyObject* object) {
  if (PyUnicode_Check(object)) raise(PyExc_TypeError, "a str is not accepted as a sequence of spans");
  if (!PySequence_Check(object)) raise_not_a(object, "Sequence");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  // __len__ is only a hint, and may claim anything: the items are what the
  // iterator yields, and the room made for them up front is capped.
  constexpr Py_ssize_t MAX_RESERVED_SPANS = 4096;
  const Py_ssize_t size_hint = PySequence_Size(object);
  if (size_hint < 0) {
    PyErr_Clear();
  } else {
    spans.reserve(static_cast<std::size_t>(std::min(size_hint, MAX_RESERVED_SPANS)));
  }
  Ref iterator = Ref::steal(check(PyObject_GetIter(object)));
  while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
    if (!PyTuple_Check(item.get())) raise_not_a(item.get(), "tuple");
    const Py_ssize_t length = PyTuple_Size(item.get());
    if (length != 2) {
      raise(PyExc_ValueError, "expected tuple of length 2, but got tuple of length " + std::to_string(length));
    }
    const std::uint64_t start = to_u64(PyTuple_GetItem(item.get(), 0));
    const std::uint64_t end = to_u64(PyTuple_GetItem(item.get(), 1));
    spans.emplace_back(start, end);
  }
  if (PyErr_Occurred()) throw_error_set();
  return spans;
}

}  // namespace velt::python
