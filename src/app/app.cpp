#include "app/app.h"

namespace vendaro::app {

App::App(std::vector<std::string> args, discovery::ReceiverAdvertListPtr receiver_adverts,
         discovery::InputAdvertSlotPtr input_advert, discovery::DiscoveryOptions discovery_options)
    : receiver_state(receiver_adverts),
      discovery_state(receiver_adverts, input_advert, core::system_clock(),
                      std::move(discovery_options)),
      args_(std::move(args)),
      receiver_adverts_(std::move(receiver_adverts)),
      input_advert_(std::move(input_advert)) {}

}  // namespace vendaro::app
