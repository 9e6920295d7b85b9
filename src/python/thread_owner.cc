// The unsendable-object rules: refuse foreign calls, report foreign drops.
#include "python/thread_owner.h"

#include <pythread.h>

#include <atomic>
#include <string>

#include "python/errors.h"
#include "python/ref.h"

namespace velt::python {

namespace {

// This thread's token: handed out on first use from a process-wide counter.
std::uint64_t current_thread_token() noexcept {
  static std::atomic<std::uint64_t> next_token{1};
  thread_local std::uint64_t token = 0;
  if (token == 0) token = next_token.fetch_add(1, std::memory_order_relaxed);
  return token;
}

}  // namespace

ThreadOwner::ThreadOwner() noexcept : thread_token_(current_thread_token()), thread_id_(PyThread_get_thread_ident()) {}

bool ThreadOwner::is_current() const noexcept { return current_thread_token() == thread_token_; }

void ThreadOwner::check(const char* type_name) const {
  if (is_current()) return;
  const unsigned long current = PyThread_get_thread_ident();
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
