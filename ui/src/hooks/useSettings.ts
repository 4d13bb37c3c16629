import { useCallback, useEffect, useRef, useState } from "react";
import { errorText } from "../bridge";
import {
  disableStartOnBoot,
  enableStartOnBoot,
  getSettings,
  isStartOnBootEnabled,
  saveSettings,
} from "../commands";
import { loadPlatformInfo } from "../platform";
import { EMPTY_SETTINGS, type AppSettings } from "../types";

export interface SettingsStore {
  settings: AppSettings;
  loaded: boolean;
  error: string | null;
  startOnBoot: boolean;
  save(settings: AppSettings): Promise<void>;
  patch(fields: Partial<AppSettings>): Promise<void>;
  setStartOnBootEnabled(on: boolean): Promise<void>;
  setError(text: string | null): void;
}

export function useSettings(): SettingsStore {
  const [settings, setSettings] = useState<AppSettings>(EMPTY_SETTINGS);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [startOnBoot, setStartOnBoot] = useState(false);
  // The latest held settings, including a save still in flight, for `patch`.
  const latest = useRef<AppSettings>(EMPTY_SETTINGS);

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const [stored, platform] = await Promise.all([getSettings(), loadPlatformInfo()]);
        const boot = platform.is_desktop ? await isStartOnBootEnabled() : false;
        if (!live) return;
        latest.current = stored;
        setSettings(stored);
        setStartOnBoot(boot);
      } catch (failure) {
        if (live) setError(errorText(failure));
      } finally {
        if (live) setLoaded(true);
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const save = useCallback(async (next: AppSettings) => {
    setError(null);
    latest.current = next;
    setSettings(next);
    try {
      await saveSettings(next);
    } catch (failure) {
      setError(errorText(failure));
    }
  }, []);

  const patch = useCallback(
    (fields: Partial<AppSettings>) => save({ ...latest.current, ...fields }),
    [save],
  );

  const setStartOnBootEnabled = useCallback(async (on: boolean) => {
    setError(null);
    try {
      await (on ? enableStartOnBoot() : disableStartOnBoot());
      setStartOnBoot(await isStartOnBootEnabled());
    } catch (failure) {
      setError(errorText(failure));
      try {
        setStartOnBoot(await isStartOnBootEnabled());
      } catch {
        // The box keeps its last known state.
      }
    }
  }, []);

  return { settings, loaded, error, startOnBoot, save, patch, setStartOnBootEnabled, setError };
}
