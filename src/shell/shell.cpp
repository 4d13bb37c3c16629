#include "shell/shell.h"

namespace vendaro::shell {

bool Reply::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->done;
}

void Reply::send(bool ok, std::string body) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->done) return;
    state_->done = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(ok, std::move(body));
}

void deliver(const ShellConfig& config, Request& request) {
  bool handled = config.dispatch && config.dispatch(request);
  if (!handled) request.reply.err("Command " + request.name + " not found");
}

}  // namespace vendaro::shell
