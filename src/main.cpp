// The program file is a small launcher; the application lives in a library beside it. The hook
// worker is a child process started from this same file, and it needs only X: run as the worker,
// the launcher never maps the window, web view and sound libraries that the application links.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/hook_worker.h"
#include "app/lifecycle.h"
#include "core/log.h"
#include "core/program_file.h"

namespace {

constexpr const char* APPLICATION_LIBRARY = "libvendaro-app.so";
constexpr const char* APPLICATION_ENTRY = "vendaro_application_main";

// The folder of the running program file, with its trailing slash; empty when unknown.
std::string program_folder() {
  const std::string path = vendaro::core::program_file();
  return path.substr(0, path.rfind('/') + 1);
}

int failed_to_load() {
  std::fprintf(stderr, "error while building the application: %s\n", ::dlerror());
  return 101;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], vendaro::app::HOOK_WORKER_FLAG) == 0) {
      vendaro::core::init_logging();
      return vendaro::app::run_input_hook_worker();
    }
  }
  const std::string library = program_folder() + APPLICATION_LIBRARY;
  void* handle = ::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) return failed_to_load();
  auto* entry = reinterpret_cast<int (*)(int, char**)>(::dlsym(handle, APPLICATION_ENTRY));
  if (entry == nullptr) return failed_to_load();
  return entry(argc, argv);
}
