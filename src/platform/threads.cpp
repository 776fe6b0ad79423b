/*
 * Cuts the name before setting it, since pthread_setname_np rejects a longer one.
 */
#include "platform/threads.hpp"

#include <pthread.h>

namespace talvo::platform {

void set_thread_name(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace talvo::platform
