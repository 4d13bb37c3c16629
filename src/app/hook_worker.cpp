#include "app/hook_worker.h"

#include "input/service.h"

namespace vendaro::app {

int run_input_hook_worker() {
  return input::run_hook_worker();
}

}  // namespace vendaro::app
