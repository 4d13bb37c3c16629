#include "app/run.h"
#include "commands/dispatcher.h"

int main(int argc, char** argv) {
  return vendaro::app::run(argc, argv, vendaro::commands::handle_invoke);
}
