#include "app/run.h"

int main(int argc, char** argv) { return vendaro::app::run(argc, argv); }
