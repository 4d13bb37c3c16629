// The application library's one entry point, called by the launcher (main.cpp). It is the one
// place above every module: it hands the dispatcher to the app.
#include "app/run.h"
#include "commands/dispatcher.h"

extern "C" __attribute__((visibility("default"))) int vendaro_application_main(int argc,
                                                                               char** argv) {
  return vendaro::app::run(argc, argv, vendaro::commands::handle_invoke);
}
