// The unsendable-object rules: refuse foreign calls, report foreign drops.
#include "python/thread_owner.h"

#include <pythread.h>

#include <string>

#include "python/errors.h"
#include "python/ref.h"

namespace velt::python {

ThreadOwner::ThreadOwner() noexcept : thread_id_(PyThread_get_thread_ident()) {}

bool ThreadOwner::is_current() const noexcept { return PyThread_get_thread_ident() == thread_id_; }

void ThreadOwner::check(const char* type_name) const {
  const unsigned long current = PyThread_get_thread_ident();
  if (current == thread_id_) return;
  raise(internal_fault_type(), std::string(type_name) + " is unsendable, but sent to another thread (owner thread " +
                                   std::to_string(thread_id_) + ", calling thread " + std::to_string(current) + ")");
}

void ThreadOwner::report_foreign_drop(const char* type_name, PyObject* context) const noexcept {
  // Whatever exception is in flight while the object dies must survive the report.
  PyObject* saved_type = nullptr;
  PyObject* saved_value = nullptr;
  PyObject* saved_trace = nullptr;
  PyErr_Fetch(&saved_type, &saved_value, &saved_trace);
  PyErr_Format(PyExc_RuntimeError, "%s is unsendable, but is being dropped on another thread", type_name);
  PyErr_WriteUnraisable(context);
  PyErr_Restore(saved_type, saved_value, saved_trace);
}

}  // namespace velt::python
