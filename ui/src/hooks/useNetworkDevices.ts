import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { firstRequest, firstRequestsSentAt, takeAnswered } from "../api/firstRequests";
import { getNetworkDevices, getThisDevice } from "../commands";
import type { NetworkDevice } from "../types";
import { startPoll } from "./timer";
import { useJsonState } from "./useJsonState";

export const NETWORK_POLL_MS = 1000;

// `last_seen` changes with every announcement heard: it is left out of the comparison.
export function devicesKey(list: readonly NetworkDevice[]): string {
  return JSON.stringify(list.map(({ last_seen: _seen, ...rest }) => rest));
}

export function thisDeviceKey(device: NetworkDevice | null): string {
  return device ? devicesKey([device]) : "";
}

const readBoth = () => Promise.all([getNetworkDevices(), getThisDevice()]);

export interface NetworkStore {
  networkDevices: NetworkDevice[];
  thisDevice: NetworkDevice | null;
  // The list as last answered, for code that runs between renders.
  latestDevices: { current: NetworkDevice[] };
}

export function useNetworkDevices(): NetworkStore {
  const [networkDevices, setNetworkDevices] = useJsonState<NetworkDevice[]>([], devicesKey);
  const [thisDevice, setThisDevice] = useJsonState<NetworkDevice | null>(null, thisDeviceKey);
  const latestDevices = useRef<NetworkDevice[]>([]);

  const hold = useCallback(
    ([list, own]: [NetworkDevice[], NetworkDevice | null]) => {
      latestDevices.current = list;
      setNetworkDevices(list);
      setThisDevice(own);
    },
    [setNetworkDevices, setThisDevice],
  );

  const request = useCallback(async (send: () => Promise<[NetworkDevice[], NetworkDevice | null]> = readBoth) => {
    try {
      hold(await send());
    } catch (failure) {
      console.error("Failed to get network devices:", failure);
    }
  }, [hold]);

  // An early answer already in is the first request's: held before the first frame.
  const answered = useRef(false);
  useLayoutEffect(() => {
    const early = takeAnswered("network");
    if (!early) return;
    answered.current = true;
    hold(early.value);
  }, [hold]);

  // The timer runs from the early request, not from the mount that came after the first render:
  // a peer heard just after that request is asked for a first render's time sooner.
  useEffect(() => {
    let first = true;
    return startPoll(
      () => {
        const send = first ? () => firstRequest("network", readBoth) : readBoth;
        first = false;
        return request(send);
      },
      NETWORK_POLL_MS,
      !answered.current,
      firstRequestsSentAt(),
    );
  }, [request]);

  return { networkDevices, thisDevice, latestDevices };
}
