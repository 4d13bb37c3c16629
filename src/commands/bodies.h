#pragma once

#include "app/app.h"
#include "commands/args.h"
#include "shell/shell.h"

// Command bodies by family. Each answers compact JSON or an error sentence.
namespace vendaro::commands {

Result<std::string> get_settings(app::App& app, const shell::Request& request);
Result<std::string> save_settings(app::App& app, const shell::Request& request);
Result<std::string> get_platform_info(app::App& app, const shell::Request& request);
Result<std::string> get_this_device(app::App& app, const shell::Request& request);
Result<std::string> get_network_devices(app::App& app, const shell::Request& request);

// Senders.
Result<std::string> add_sender(app::App& app, const shell::Request& request);
Result<std::string> update_sender(app::App& app, const shell::Request& request);
Result<std::string> remove_sender(app::App& app, const shell::Request& request);
Result<std::string> start_sender(app::App& app, const shell::Request& request);
Result<std::string> stop_sender(app::App& app, const shell::Request& request);
// The whole text is one IPv4 or IPv6 address (start_sender's check of `targetIp`).
bool is_ip_address_text(std::string_view text);

// Receivers.
Result<std::string> add_receiver(app::App& app, const shell::Request& request);
Result<std::string> update_receiver(app::App& app, const shell::Request& request);
Result<std::string> remove_receiver(app::App& app, const shell::Request& request);
Result<std::string> start_receiver(app::App& app, const shell::Request& request);
Result<std::string> stop_receiver(app::App& app, const shell::Request& request);

// Stream information and configuration synchronisation (both audio states, senders first).
Result<std::string> get_stream_info(app::App& app, const shell::Request& request);
Result<std::string> sync_stream_configs(app::App& app, const shell::Request& request);
Result<std::string> collect_stream_info(app::App& app);

// Device lists and the virtual microphone.
Result<std::string> get_input_devices(app::App& app, const shell::Request& request);
Result<std::string> get_output_devices(app::App& app, const shell::Request& request);
Result<std::string> create_virtual_mic(app::App& app, const shell::Request& request);
Result<std::string> destroy_virtual_mic(app::App& app, const shell::Request& request);
Result<std::string> get_virtual_mic_status(app::App& app, const shell::Request& request);
Result<std::string> get_virtual_mic_device_id(app::App& app, const shell::Request& request);
Result<std::string> set_virtual_mic_as_default(app::App& app, const shell::Request& request);

// Keyboard and mouse sharing (InputState held for the whole command).
Result<std::string> get_input_status(app::App& app, const shell::Request& request);
Result<std::string> set_input_settings(app::App& app, const shell::Request& request);
Result<std::string> input_set_active(app::App& app, const shell::Request& request);
Result<std::string> input_confirm_target(app::App& app, const shell::Request& request);
Result<std::string> input_decide_pairing(app::App& app, const shell::Request& request);
Result<std::string> input_forget_host(app::App& app, const shell::Request& request);
Result<std::string> input_release_control(app::App& app, const shell::Request& request);
Result<std::string> input_retry_backends(app::App& app, const shell::Request& request);
Result<std::string> input_send_key(app::App& app, const shell::Request& request);
Result<std::string> input_send_button(app::App& app, const shell::Request& request);
Result<std::string> input_send_motion(app::App& app, const shell::Request& request);
Result<std::string> input_send_scroll(app::App& app, const shell::Request& request);
Result<std::string> input_send_text(app::App& app, const shell::Request& request);
Result<std::string> input_setup_install(app::App& app, const shell::Request& request);

}  // namespace vendaro::commands
