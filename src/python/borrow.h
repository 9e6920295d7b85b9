// Borrow tracking for objects used by one thread: any number of shared
// borrows, or one exclusive borrow. A conflict raises RuntimeError.
#pragma once

#include "python/errors.h"

namespace velt::python {

// 0 free, n > 0 shared by n calls, EXCLUSIVE held by one mutating call.
class BorrowFlag {
 public:
  static constexpr int EXCLUSIVE = -1;
  int state = 0;
};

class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state == BorrowFlag::EXCLUSIVE) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++flag_.state;
  }
  ~SharedBorrow() { --flag_.state; }
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag& flag) : flag_(flag) {
    if (flag_.state != 0) raise(PyExc_RuntimeError, "Already borrowed");
    flag_.state = BorrowFlag::EXCLUSIVE;
  }
  ~ExclusiveBorrow() { flag_.state = 0; }
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;

 private:
  BorrowFlag& flag_;
};

}  // namespace velt::python
