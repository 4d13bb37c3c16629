#include "app/app.h"

#include "core/log.h"

namespace vendaro::app {

void OwnedWorker::start(std::function<void()> work) {
  join();
  std::packaged_task<void()> task(std::move(work));
  done_ = task.get_future();
  thread_ = std::thread(std::move(task));
}

void OwnedWorker::join() {
  if (!thread_.joinable()) return;
  if (done_.wait_for(bound_) != std::future_status::ready) {
    static auto log = core::logger("vendaro_lib::app");
    log->warn("[APP] Start-up work still running after {} ms; waiting for it", bound_.count());
  }
  thread_.join();
}

App::App(std::vector<std::string> args, discovery::ReceiverAdvertListPtr receiver_adverts,
         discovery::InputAdvertSlotPtr input_advert, discovery::DiscoveryOptions discovery_options)
    : receiver_state(receiver_adverts),
      discovery_state(receiver_adverts, input_advert, core::system_clock(),
                      std::move(discovery_options)),
      args_(std::move(args)),
      receiver_adverts_(std::move(receiver_adverts)),
      input_advert_(std::move(input_advert)) {}

}  // namespace vendaro::app
