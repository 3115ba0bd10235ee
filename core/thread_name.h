// Names the calling thread for debuggers, profilers and /proc (at most 15
// characters are kept).
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace core {

inline void nameThisThread(const char* name) {
#ifdef _WIN32
  (void)name;  // SetThreadDescription needs a wide string and Windows 10
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

}  // namespace core
