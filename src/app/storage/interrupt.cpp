/*
 * Lets a running statement be ended from outside through SQLite's progress handler: ask() passes
 * the caller's answer on, and a nonzero return makes SQLite end the statement with
 * SQLITE_INTERRUPT.
 */
#include "app/storage/interrupt.hpp"

#include <sqlite3.h>

namespace talvo::app::storage {

namespace {

// Virtual machine steps between two questions: a few microseconds of work.
constexpr int STEPS_BETWEEN_ASKS = 4000;

int ask(void* arg) {
  const auto* stop = static_cast<bool (**)() noexcept>(arg);
  return (*stop)() ? 1 : 0;
}

}  // namespace

StopWhen::StopWhen(Connection& conn, bool (*stop)() noexcept) : conn_(conn), stop_(stop) {
  // SQLite is given the address of stop_, not a copy, so the destructor has to clear the handler
  // before that member goes.
  if (conn_.handle() != nullptr) sqlite3_progress_handler(conn_.handle(), STEPS_BETWEEN_ASKS, ask, &stop_);
}

StopWhen::~StopWhen() {
  if (conn_.handle() != nullptr) sqlite3_progress_handler(conn_.handle(), 0, nullptr, nullptr);
}

// The low byte of an extended SQLite result code is its primary code.
bool stopped(const DbError& e) noexcept { return (e.code() & 0xff) == SQLITE_INTERRUPT; }

void throw_stopped() { throw DbError(sqlite3_errstr(SQLITE_INTERRUPT), SQLITE_INTERRUPT); }

}  // namespace talvo::app::storage
