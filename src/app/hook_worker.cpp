#include "app/hook_worker.h"

#include <cstdio>

namespace vendaro::app {

// The keyboard and mouse capture comes with input sharing; until then a parent that starts the
// worker is told at once.
int run_input_hook_worker() {
  std::fputs("[INPUT] The input hook worker is not part of this build\n", stderr);
  return 1;
}

}  // namespace vendaro::app
