// Names the calling thread for `top -H`, gdb and /proc (at most 15 characters are kept).
// Each long-lived thread calls it first thing, with the name of its role.
#pragma once

#include <pthread.h>

namespace tarvel {

inline void NameThisThread(const char* name) {
  // A name that does not fit is cut, not refused: the kernel keeps 15 characters.
  char cut[16] = {};
  for (int i = 0; i < 15 && name[i] != '\0'; ++i) cut[i] = name[i];
  (void)pthread_setname_np(pthread_self(), cut);
}

}  // namespace tarvel
