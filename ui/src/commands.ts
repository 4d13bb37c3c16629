// One thin wrapper per command the page sends; none adds logic.
import { invokeCommand } from "./bridge";
import type {
  AppSettings,
  AudioDevice,
  InputSettings,
  InputStatus,
  NetworkDevice,
  PlatformInfo,
  ReceiverConfig,
  ReceiverStatus,
  SenderConfig,
  SenderStatus,
  StreamInfo,
  VirtualMicStatus,
} from "./types";

export const getPlatformInfo = () => invokeCommand<PlatformInfo>("get_platform_info");
export const getSettings = () => invokeCommand<AppSettings>("get_settings");
export const saveSettings = (settings: AppSettings) => invokeCommand<null>("save_settings", { settings });

export const getStreamInfo = () => invokeCommand<StreamInfo>("get_stream_info");
export const syncStreamConfigs = (senders: SenderConfig[], receivers: ReceiverConfig[]) =>
  invokeCommand<StreamInfo>("sync_stream_configs", { senders, receivers });

export const addSender = () => invokeCommand<SenderStatus>("add_sender");
export const updateSender = (config: SenderConfig) => invokeCommand<SenderStatus>("update_sender", { config });
export const removeSender = (id: string) => invokeCommand<null>("remove_sender", { id });
export const startSender = (id: string, targetIp: string, destinationId: string, deviceId: string | null) =>
  invokeCommand<string>("start_sender", { id, targetIp, destinationId, deviceId });
export const stopSender = (id: string) => invokeCommand<string>("stop_sender", { id });

export const addReceiver = () => invokeCommand<ReceiverStatus>("add_receiver", { deviceId: null });
export const updateReceiver = (config: ReceiverConfig) =>
  invokeCommand<ReceiverStatus>("update_receiver", { config });
export const removeReceiver = (id: string) => invokeCommand<null>("remove_receiver", { id });
export const startReceiver = (id: string) => invokeCommand<string>("start_receiver", { id });
export const stopReceiver = (id: string) => invokeCommand<string>("stop_receiver", { id });

export const getInputDevices = () => invokeCommand<AudioDevice[]>("get_input_devices");
export const getOutputDevices = () => invokeCommand<AudioDevice[]>("get_output_devices");
export const getNetworkDevices = () => invokeCommand<NetworkDevice[]>("get_network_devices");
export const getThisDevice = () => invokeCommand<NetworkDevice | null>("get_this_device");

export const getVirtualMicStatus = () => invokeCommand<VirtualMicStatus>("get_virtual_mic_status");
export const getVirtualMicDeviceId = () => invokeCommand<string | null>("get_virtual_mic_device_id");
export const createVirtualMic = () => invokeCommand<VirtualMicStatus>("create_virtual_mic");
export const setVirtualMicAsDefault = () => invokeCommand<VirtualMicStatus>("set_virtual_mic_as_default");

export const getInputStatus = () => invokeCommand<InputStatus>("get_input_status");
export const setInputSettings = (settings: InputSettings) =>
  invokeCommand<InputStatus>("set_input_settings", { settings });
export const inputSetActive = (target: string | null) => invokeCommand<null>("input_set_active", { target });
export const inputReleaseControl = () => invokeCommand<null>("input_release_control");
export const inputDecidePairing = (requestId: number, approve: boolean) =>
  invokeCommand<null>("input_decide_pairing", { requestId, approve });
export const inputConfirmTarget = (target: string, code: number, matches: boolean) =>
  invokeCommand<null>("input_confirm_target", { target, code, matches });
export const inputForgetHost = (fingerprint: string) => invokeCommand<null>("input_forget_host", { fingerprint });
export const inputRetryBackends = () => invokeCommand<null>("input_retry_backends");
export const inputSendMotion = (dx: number, dy: number) => invokeCommand<null>("input_send_motion", { dx, dy });
export const inputSendButton = (code: number, pressed: boolean) =>
  invokeCommand<null>("input_send_button", { code, pressed });
export const inputSendScroll = (dx: number, dy: number) => invokeCommand<null>("input_send_scroll", { dx, dy });
export const inputSendKey = (code: number, pressed: boolean) => invokeCommand<null>("input_send_key", { code, pressed });
export const inputSendText = (text: string) => invokeCommand<null>("input_send_text", { text });

export const isStartOnBootEnabled = () => invokeCommand<boolean>("plugin:autostart|is_enabled");
export const enableStartOnBoot = () => invokeCommand<null>("plugin:autostart|enable");
export const disableStartOnBoot = () => invokeCommand<null>("plugin:autostart|disable");
