import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { firstRequest, firstRequestsSentAt, takeAnswered } from "../api/firstRequests";
import { getInputDevices, getOutputDevices } from "../commands";
import type { AudioDevice } from "../types";
import { useJsonState } from "./useJsonState";
import { startTicks } from "./timer";

export const DEVICE_LIST_POLL_MS = 2000;

export interface AudioDeviceStore {
  inputDevices: AudioDevice[];
  outputDevices: AudioDevice[];
  inputDevicesReady: boolean;
  outputDevicesReady: boolean;
}

// Listing devices is not repeated while a stream of that kind runs.
export function useAudioDevices(anySenderRunning: boolean, anyReceiverRunning: boolean): AudioDeviceStore {
  const [inputDevices, setInputDevices] = useJsonState<AudioDevice[]>([]);
  const [outputDevices, setOutputDevices] = useJsonState<AudioDevice[]>([]);
  const [inputDevicesReady, setInputDevicesReady] = useState(false);
  const [outputDevicesReady, setOutputDevicesReady] = useState(false);
  const inFlight = useRef({ input: false, output: false });

  const readInputs = useCallback(async (send: () => Promise<AudioDevice[]> = getInputDevices) => {
    if (inFlight.current.input) return;
    inFlight.current.input = true;
    try {
      setInputDevices(await send());
    } catch (failure) {
      console.error("Failed to refresh input devices:", failure);
    } finally {
      inFlight.current.input = false;
      setInputDevicesReady(true);
    }
  }, [setInputDevices]);

  const readOutputs = useCallback(async (send: () => Promise<AudioDevice[]> = getOutputDevices) => {
    if (inFlight.current.output) return;
    inFlight.current.output = true;
    try {
      setOutputDevices(await send());
    } catch (failure) {
      console.error("Failed to refresh output devices:", failure);
    } finally {
      inFlight.current.output = false;
      setOutputDevicesReady(true);
    }
  }, [setOutputDevices]);

  // Early answers already in are the first reads: held before the first frame.
  const answered = useRef({ input: false, output: false });
  useLayoutEffect(() => {
    const inputs = takeAnswered("inputDevices");
    if (inputs) {
      answered.current.input = true;
      setInputDevices(inputs.value);
      setInputDevicesReady(true);
    }
    const outputs = takeAnswered("outputDevices");
    if (outputs) {
      answered.current.output = true;
      setOutputDevices(outputs.value);
      setOutputDevicesReady(true);
    }
  }, [setInputDevices, setOutputDevices]);

  useEffect(() => {
    if (!answered.current.input) void readInputs(() => firstRequest("inputDevices", getInputDevices));
    if (!answered.current.output) void readOutputs(() => firstRequest("outputDevices", getOutputDevices));
  }, [readInputs, readOutputs]);

  // The timer first runs from the first requests; a change of a running flag starts it again.
  const timerStarted = useRef(false);
  useEffect(() => {
    const since = timerStarted.current ? null : firstRequestsSentAt();
    timerStarted.current = true;
    return startTicks(() => {
      if (!anySenderRunning) void readInputs();
      if (!anyReceiverRunning) void readOutputs();
    }, DEVICE_LIST_POLL_MS, since);
  }, [anySenderRunning, anyReceiverRunning, readInputs, readOutputs]);

  return { inputDevices, outputDevices, inputDevicesReady, outputDevicesReady };
}
