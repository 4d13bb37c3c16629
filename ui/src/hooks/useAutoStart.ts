import { useEffect, useRef } from "react";
import { errorText } from "../bridge";
import { findTargetDevice, isAlreadyRunning, resolveDestination } from "../streams/config";
import type { NetworkDevice, ReceiverStatus, SenderStatus } from "../types";

export const AUTO_START_RETRY_MS = 500;
export const AUTO_START_HOST_WAIT_MS = 8000;

export interface AutoStartInputs {
  settingsLoaded: boolean;
  senders: SenderStatus[];
  receivers: ReceiverStatus[];
  networkDevices: { current: NetworkDevice[] };
  inputDevicesReady: boolean;
  outputDevicesReady: boolean;
  beginSender(id: string, address: string, destination: string, inputDeviceId: string | null): Promise<void>;
  beginReceiver(id: string): Promise<void>;
  onError(text: string): void;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Starts the streams marked for automatic start once per page load: receivers first, so a
// sender of this device aimed at one of them finds it listening.
export function useAutoStart(inputs: AutoStartInputs): void {
  const current = useRef(inputs);
  current.current = inputs;
  const done = useRef(false);
  const { settingsLoaded, inputDevicesReady, outputDevicesReady } = inputs;

  useEffect(() => {
    const now = current.current;
    if (!settingsLoaded || done.current) return;
    const senders = now.senders;
    const receivers = now.receivers;
    if (senders.length === 0 && receivers.length === 0) return;
    const autoReceivers = receivers.filter((r) => r.auto_start);
    const autoSenders = senders.filter((s) => s.auto_start);
    if (autoReceivers.length === 0 && autoSenders.length === 0) {
      done.current = true;
      return;
    }
    if ((autoReceivers.length > 0 && !outputDevicesReady) || (autoSenders.length > 0 && !inputDevicesReady)) {
      return;
    }
    done.current = true;
    let cancelled = false;
    let finished = false;

    const report = (failure: unknown) => {
      const text = errorText(failure);
      if (!cancelled && !isAlreadyRunning(text)) current.current.onError(text);
    };

    const pass = async () => {
      for (const receiver of autoReceivers) {
        if (cancelled) return;
        if (receiver.running) continue;
        try {
          await current.current.beginReceiver(receiver.id);
        } catch (failure) {
          report(failure);
        }
      }
      for (const sender of autoSenders) {
        if (cancelled) return;
        if (sender.running) continue;
        const hostname = (sender.target_hostname ?? "").trim();
        if (!sender.use_manual_ip && hostname !== "") {
          const began = Date.now();
          while (!findTargetDevice(sender, current.current.networkDevices.current)) {
            if (Date.now() - began >= AUTO_START_HOST_WAIT_MS) break;
            await sleep(AUTO_START_RETRY_MS);
            if (cancelled) return;
          }
        }
        const target = resolveDestination(sender, current.current.networkDevices.current);
        if (!target) {
          current.current.onError(
            `${sender.label || "A sender"} starts automatically, but has no device and receiver to send to.`,
          );
          continue;
        }
        try {
          await current.current.beginSender(sender.id, target.address, target.destination, sender.input_device_id);
        } catch (failure) {
          report(failure);
        }
      }
    };
    void pass().finally(() => {
      finished = true;
    });

    return () => {
      if (finished) return;
      cancelled = true;
      done.current = false;
    };
  }, [settingsLoaded, inputDevicesReady, outputDevicesReady]);
}
