// The general argument path: keywords, omitted optionals and the TypeErrors
// for wrong calls, worded like CPython's own.
#include "python/arguments.h"

#include <string>
#include <vector>

#include "python/errors.h"
#include "python/ref.h"

namespace velt::python {

namespace {

// plural(1, "word") gives "1 word"; plural(2, "word") gives "2 words".
std::string plural(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

[[noreturn]] void raise_too_many(const Signature& signature, Py_ssize_t given) {
  const std::size_t total = signature.names.size();
  std::string message = std::string(signature.callable) + " takes ";
  // Example: callable f(), three names, one required, four given: "f() takes from 1 to 3
  // positional arguments but 4 were given".
  if (signature.required == total) {
    message += plural(total, "positional argument");
  } else {
    message += "from " + std::to_string(signature.required) + " to " + std::to_string(total) + " positional arguments";
  }
  message += " but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
  raise(PyExc_TypeError, message);
}

[[noreturn]] void raise_missing(const Signature& signature, const std::vector<const char*>& missing) {
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Separators: two names give 'a' and 'b', and three give 'a', 'b', and 'c'.
    if (i > 0) list += (i + 1 == missing.size()) ? (missing.size() > 2 ? ", and " : " and ") : ", ";
    list += std::string("'") + missing[i] + "'";
  }
  raise(PyExc_TypeError, std::string(signature.callable) + " missing " +
                             plural(missing.size(), "required positional argument") + ": " + list);
}

void assign_keyword(const Signature& signature, PyObject* key, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(key)) raise(PyExc_TypeError, std::string(signature.callable) + " keywords must be strings");
  const std::size_t total = signature.names.size();
  std::size_t index = total;
  for (std::size_t i = 0; i < total; ++i) {
    // A linear scan over the parameter names; the first exact match decides the slot.
    if (PyUnicode_CompareWithASCIIString(key, signature.names[i]) == 0) {
      index = i;
      break;
    }
  }
  if (index == total) {
    // The unknown key is encoded to UTF-8 bytes only to put it into the message.
    Ref name = Ref::steal(check(PyUnicode_AsUTF8String(key)));
    raise(PyExc_TypeError, std::string(signature.callable) + " got an unexpected keyword argument '" +
                               PyBytes_AsString(name.get()) + "'");
  }
  // A filled slot means a positional argument or an earlier keyword already supplied this
  // parameter.
  if (out[index] != nullptr) {
    raise(PyExc_TypeError,
          std::string(signature.callable) + " got multiple values for argument '" + signature.names[index] + "'");
  }
  out[index] = value;
}

}  // namespace

void CallArguments::parse_general(const Signature& signature, PyObject** out) const {
  const std::size_t total = signature.names.size();
  // PyTuple_Size returns -1 with an exception set on failure, which the next check reports by
  // throwing.
  const Py_ssize_t given = tuple_ != nullptr ? PyTuple_Size(tuple_) : nargs_;
  if (given < 0) throw_error_set();
  if (static_cast<std::size_t>(given) > total) raise_too_many(signature, given);
  for (std::size_t i = 0; i < total; ++i) {
    // Slots past the positional arguments start null, so keyword assignment can tell given
    // parameters from omitted ones.
    if (i >= static_cast<std::size_t>(given)) {
      out[i] = nullptr;
    } else {
      out[i] = tuple_ != nullptr ? PyTuple_GetItem(tuple_, static_cast<Py_ssize_t>(i)) : vector_[i];
    }
  }

  if (kwargs_ != nullptr) {
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs_, &position, &key, &value)) assign_keyword(signature, key, value, out);
  }
  if (kwnames_ != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames_);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // In the vector convention the keyword values follow the positional ones, so the i-th
      // keyword name pairs with vector_[nargs_ + i].
      assign_keyword(signature, PyTuple_GetItem(kwnames_, i), vector_[nargs_ + i], out);
    }
  }

  // Missing parameters are checked only after the keywords are applied, since a required parameter
  // may be given by name; optional ones left out stay null.
  std::vector<const char*> missing;
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (out[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (!missing.empty()) raise_missing(signature, missing);
}

}  // namespace velt::python
