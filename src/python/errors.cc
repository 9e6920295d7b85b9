// Raising exceptions, the argument-error rewording and the internal-fault type.
#include "python/errors.h"

#include <string>

#include "python/names.h"
#include "python/ref.h"

namespace velt::python {

namespace {

// Null until create_internal_fault_type succeeds; set_internal_fault falls back to SystemError
// while it is null.
PyObject* g_internal_fault = nullptr;  // one per process, never released

constexpr const char* INTERNAL_FAULT_DOC =
    "Raised when velt cannot complete a call safely: a Regulator used from a\n"
    "thread other than the one that created it, or an unexpected internal\n"
    "fault. Derives from BaseException so that `except Exception` does not\n"
    "swallow it.";

}  // namespace

void throw_error_set() { throw ErrorAlreadySet{}; }

void raise(PyObject* type, std::string_view message) {
  // If the message is not valid UTF-8 or memory runs out, this call has already set its own error,
  // which is then left in place of `type`; ErrorAlreadySet is thrown either way.
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) PyErr_SetObject(type, text.get());
  throw ErrorAlreadySet{};
}

// A second call returns true without creating another type; on failure PyErr_NewExceptionWithDoc's
// error stays set and false is returned.
bool create_internal_fault_type() {
  if (g_internal_fault != nullptr) return true;
  g_internal_fault = PyErr_NewExceptionWithDoc("velt.InternalFault", INTERNAL_FAULT_DOC, PyExc_BaseException, nullptr);
  return g_internal_fault != nullptr;
}

PyObject* internal_fault_type() noexcept { return g_internal_fault; }

void set_internal_fault(const char* message) noexcept {
  // Before the module exists there is no fault type yet; SystemError says as much.
  PyErr_SetString(g_internal_fault != nullptr ? g_internal_fault : PyExc_SystemError, message);
}

void reword_argument_error(const char* name) noexcept {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* raw_type = nullptr;
  PyObject* raw_value = nullptr;
  PyObject* raw_trace = nullptr;
  // Fetch clears the pending error; normalizing turns the value into an exception instance, so its
  // str can be taken and it can become the cause.
  PyErr_Fetch(&raw_type, &raw_value, &raw_trace);
  PyErr_NormalizeException(&raw_type, &raw_value, &raw_trace);
  Ref type = Ref::steal(raw_type);
  Ref cause = Ref::steal(raw_value);
  Ref trace = Ref::steal(raw_trace);
  // The traceback is attached to the instance itself because only the instance, as the cause,
  // survives; the fetched triple is dropped.
  if (cause && trace) PyException_SetTraceback(cause.get(), trace.get());

  // Each step runs only if the previous one succeeded, so a failure leaves everything after it
  // null; for example name "index" with detail "bad value" gives "argument 'index': bad value".
  Ref detail = Ref::steal(cause ? PyObject_Str(cause.get()) : nullptr);
  Ref message = Ref::steal(detail ? PyUnicode_FromFormat("argument '%s': %U", name, detail.get()) : nullptr);
  Ref reworded = Ref::steal(message ? PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr) : nullptr);
  if (!reworded) {
    // Building the new error failed (memory); keep the original rather than lose it.
    if (!PyErr_Occurred()) PyErr_Restore(type.release(), cause.release(), trace.release());
    return;
  }
  // As `raise TypeError(...) from original`: cause and context both the original.
  PyException_SetContext(reworded.get(), Ref::borrow(cause.get()).release());
  PyException_SetCause(reworded.get(), cause.release());
  // PyErr_Restore steals all three references, hence the new reference to the borrowed TypeError
  // type.
  PyErr_Restore(Ref::borrow(PyExc_TypeError).release(), reworded.release(), nullptr);
}

std::string type_name_of(PyObject* object) {
  // Any failure, including a __name__ that is not a str, clears the error and yields "object", so
  // building a message never raises here.
  Ref name = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject*>(Py_TYPE(object)), names().name));
  Ref bytes = Ref::steal(name ? PyUnicode_AsUTF8String(name.get()) : nullptr);
  if (!bytes) {
    PyErr_Clear();
    return "object";
  }
  return PyBytes_AsString(bytes.get());
}

}  // namespace velt::python
