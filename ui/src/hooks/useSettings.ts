import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { firstRequest, takeAnswered } from "../api/firstRequests";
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

// After a failed settings read the stored file is still the truth: ask again on this timer.
export const SETTINGS_RETRY_MS = 2000;

export interface SettingsStore {
  settings: AppSettings;
  // The start-up requests have ended, whatever their outcome.
  loaded: boolean;
  // A settings read has succeeded: only then may the stored lists be handed on or saved over.
  stored: boolean;
  // The text of the last failed read while no read has succeeded; it stays when the toast is
  // dismissed.
  readError: string | null;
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
  const [stored, setStored] = useState(false);
  const [readError, setReadError] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [startOnBoot, setStartOnBoot] = useState(false);
  // The latest held settings, including a save still in flight, for `patch`.
  const latest = useRef<AppSettings>(EMPTY_SETTINGS);
  const storedRef = useRef(false);
  // A save clears only the error of an earlier save: the text of a failed start-up read stays
  // until it is dismissed, though the hand-over saves right after it.
  const saveError = useRef<string | null>(null);

  // An early answer already in is the first read's: held before the first frame.
  const answered = useRef(false);
  useLayoutEffect(() => {
    const early = takeAnswered("settings");
    if (!early) return;
    answered.current = true;
    latest.current = early.value;
    storedRef.current = true;
    setSettings(early.value);
    setStored(true);
  }, []);

  useEffect(() => {
    let live = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    // The reads are tried again until one works; the toast tells of each distinct failure once.
    let lastFailure: string | null = null;

    const readSettings = async (send: () => Promise<AppSettings> = getSettings) => {
      try {
        const value = await send();
        if (!live) return;
        latest.current = value;
        storedRef.current = true;
        setSettings(value);
        setStored(true);
        setReadError(null);
      } catch (failure) {
        if (!live) return;
        const text = errorText(failure);
        if (text !== lastFailure) setError(text);
        lastFailure = text;
        setReadError(text);
        retry = setTimeout(() => void readSettings(), SETTINGS_RETRY_MS);
      }
    };

    const first = answered.current ? Promise.resolve() : readSettings(() => firstRequest("settings", getSettings));
    // Start at login is read once the settings and the capabilities are in; a failed read
    // counts as off and does not cost the settings.
    const readStartOnBoot = async () => {
      try {
        const [platform] = await Promise.all([loadPlatformInfo(), first]);
        if (!platform.is_desktop) return;
        const on = await isStartOnBootEnabled();
        if (live) setStartOnBoot(on);
      } catch (failure) {
        if (live) setError(errorText(failure));
      }
    };

    void readStartOnBoot().then(() => {
      if (live) setLoaded(true);
    });
    return () => {
      live = false;
      clearTimeout(retry);
    };
  }, []);

  const save = useCallback(async (next: AppSettings) => {
    latest.current = next;
    setSettings(next);
    // Before a read succeeded the held lists are not the stored ones: never write them.
    if (!storedRef.current) return;
    const previous = saveError.current;
    saveError.current = null;
    setError((shown) => (shown === previous ? null : shown));
    try {
      await saveSettings(next);
    } catch (failure) {
      const text = errorText(failure);
      saveError.current = text;
      setError(text);
    }
  }, []);

  const patch = useCallback((fields: Partial<AppSettings>) => save({ ...latest.current, ...fields }), [save]);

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

  return { settings, loaded, stored, readError, error, startOnBoot, save, patch, setStartOnBootEnabled, setError };
}
