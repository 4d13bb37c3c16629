import { invokeCommand } from "./bridge";
import type { AppSettings, PlatformInfo } from "./types";

export const getPlatformInfo = () => invokeCommand<PlatformInfo>("get_platform_info");
export const getSettings = () => invokeCommand<AppSettings>("get_settings");
export const saveSettings = (settings: AppSettings) => invokeCommand<null>("save_settings", { settings });

export const isStartOnBootEnabled = () => invokeCommand<boolean>("plugin:autostart|is_enabled");
export const enableStartOnBoot = () => invokeCommand<null>("plugin:autostart|enable");
export const disableStartOnBoot = () => invokeCommand<null>("plugin:autostart|disable");
