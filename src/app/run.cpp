#include "app/run.h"

namespace vendaro::app {

int run(int, char**) { return 0; }

}  // namespace vendaro::app
