// Thread affinity: an object records the thread that made it and refuses
// calls from any other.
#pragma once

#include <Python.h>

namespace velt::python {

class ThreadOwner {
 public:
  // Bound to the calling thread (the identifier threading.get_ident() reports).
  ThreadOwner() noexcept;
  bool is_current() const noexcept;
  // Throws ErrorAlreadySet with the internal-fault exception when called from
  // another thread; `type_name` names the object in the message.
  void check(const char* type_name) const;
  // Reports through sys.unraisablehook that the object is dropped on another thread.
  void report_foreign_drop(const char* type_name, PyObject* context) const noexcept;

 private:
  unsigned long thread_id_;
};

}  // namespace velt::python
