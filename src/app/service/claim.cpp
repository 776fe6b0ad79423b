/*
 * Draws a random identifier while statics are initialised; start() launches two detached threads
 * that name themselves and then block on one shared event.
 */
#include "app/service/claim.hpp"

#include "platform/stop_event.hpp"
#include "platform/threads.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace talvo::app::service::claim {

namespace {

std::string random_id() {
  unsigned char b[5];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random source for the claim identifier");
  char out[11];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x%02x", b[0], b[1], b[2], b[3], b[4]);
  return out;
}

std::once_flag started;
// Allocated and not freed, so threads still waiting at exit do not touch a destroyed event.
platform::StopEvent& never = *new platform::StopEvent();  // the claim threads run for the process's life

void idle(const char* name) {
  platform::set_thread_name(name);
  never.wait();
}

}  // namespace

// Built during static initialisation, where an exception from random_id() cannot be caught and
// ends the process.
const std::string TALVO_ID = random_id();

void start() {
  std::call_once(started, [] {
    std::thread([] { idle("claim-serve"); }).detach();
    std::thread([] { idle("claim-announce"); }).detach();
  });
}

}  // namespace talvo::app::service::claim
