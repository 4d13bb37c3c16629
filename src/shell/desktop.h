#pragma once

#include <memory>

#include "shell/shell.h"

namespace vendaro::shell {

// The desktop shell: the GTK window with the embedded page, the bridge, the tray, single
// instance and start at login. Answers null when this process handed its start over to a
// running instance (the caller then exits with code 0).
std::unique_ptr<Shell> make_desktop_shell(ShellConfig config);

// Settles the toolkit's process-wide environment; called at the start of the process, before
// any other thread runs, since it sets environment variables.
void prepare_desktop_process();

}  // namespace vendaro::shell
