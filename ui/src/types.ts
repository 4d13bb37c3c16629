export interface PlatformInfo {
  platform: string;
  is_desktop: boolean;
  supports_virtual_mic: boolean;
  supports_playback_capture: boolean;
  needs_runtime_permissions: boolean;
  input_host: boolean;
  input_capture: boolean;
  input_receive: boolean;
}

export interface CanvasPosition {
  x: number;
  y: number;
}

export interface AppSettings {
  senders: unknown[];
  receivers: unknown[];
  canvas_layout: Record<string, CanvasPosition>;
}

export const EMPTY_SETTINGS: AppSettings = { senders: [], receivers: [], canvas_layout: {} };
