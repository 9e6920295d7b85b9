// Thread affinity: an object records the thread that made it and refuses
// calls from any other. Threads are told apart by a token that is never
// reused, since the identifiers the OS hands out come back once a thread ends.
#pragma once

#include "python/python_api.h"

#include <cstdint>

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
  std::uint64_t thread_token_;
  unsigned long thread_id_;  // threading.get_ident() of the owner, for messages
};

}  // namespace velt::python
