// Statements that stop half-way once their result is no longer wanted.
#pragma once

#include "app/storage/db.hpp"

namespace talvo::app::storage {

// While it lives, the statements of `conn` ask `stop` every few thousand steps and end
// with a DbError of code SQLITE_INTERRUPT once it answers true. The connection must
// outlive it; it is meant for reads, whose unit of work then ends without a commit.
class StopWhen {
 public:
  StopWhen(Connection& conn, bool (*stop)() noexcept);
  ~StopWhen();
  StopWhen(const StopWhen&) = delete;
  StopWhen& operator=(const StopWhen&) = delete;

 private:
  Connection& conn_;
  bool (*stop_)() noexcept;
};

// True when `e` is the error of a statement that StopWhen ended.
bool stopped(const DbError& e) noexcept;

// Throws the error of a stopped statement, for work that ends the same way while it waits.
[[noreturn]] void throw_stopped();

}  // namespace talvo::app::storage
