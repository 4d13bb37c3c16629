#include "app/hook_worker.h"

#include "input/capture/hook_worker.h"

namespace vendaro::app {

int run_input_hook_worker() {
  return input::capture::run_x11_hook_worker();
}

}  // namespace vendaro::app
