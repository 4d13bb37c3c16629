import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { firstRequest, firstRequestsSentAt, takeAnswered } from "../api/firstRequests";
import { errorText } from "../bridge";
import {
  addReceiver,
  addSender,
  getStreamInfo,
  removeReceiver,
  removeSender,
  startReceiver,
  startSender,
  stopReceiver,
  stopSender,
  syncStreamConfigs,
  updateReceiver,
  updateSender,
} from "../commands";
import { loadPlatformInfo } from "../platform";
import { isValidIpAddress, toReceiverConfig, toSenderConfig } from "../streams/config";
import type { ReceiverConfig, ReceiverStatus, SenderConfig, SenderStatus, StreamInfo } from "../types";
import { Sequence } from "./sequence";
import { startPoll } from "./timer";
import { useJsonState } from "./useJsonState";

export const STREAM_POLL_MS = 1000;

export interface StreamStore {
  senders: SenderStatus[];
  receivers: ReceiverStatus[];
  loadingIds: Record<string, boolean>;
  error: string | null;
  ready: boolean;
  anySenderRunning: boolean;
  anyReceiverRunning: boolean;
  setError(text: string | null): void;
  // Lets add, update and remove through once the stored lists reached the back end.
  markBootstrapped(): void;
  // While the stored lists cannot reach the back end (their read or hand-over failed), add,
  // update and remove are refused with this text rather than held back; none: they wait again.
  refuseChanges(text: string | null): void;
  bootstrapFromSettings(senders: SenderConfig[], receivers: ReceiverConfig[]): Promise<void>;
  handleAddSender(): Promise<SenderStatus | undefined>;
  handleRemoveSender(id: string): Promise<void>;
  handleUpdateSender(config: SenderConfig): Promise<void>;
  toggleSender(id: string, address?: string | null, destination?: string | null): Promise<void>;
  previewSenderVolume(id: string, volume: number): Promise<void>;
  beginSender(id: string, address: string, destination: string, inputDeviceId: string | null): Promise<void>;
  handleAddReceiver(): Promise<ReceiverStatus | undefined>;
  handleRemoveReceiver(id: string): Promise<void>;
  handleUpdateReceiver(config: ReceiverConfig): Promise<void>;
  toggleReceiver(id: string): Promise<void>;
  previewReceiverVolume(id: string, volume: number): Promise<void>;
  beginReceiver(id: string): Promise<void>;
}

type Lists = { senders: SenderStatus[]; receivers: ReceiverStatus[] };

// A poll that already brought the new entry keeps it once.
const append = <T extends { id: string }>(list: T[], entry: T) =>
  list.some((e) => e.id === entry.id) ? list : [...list, entry];
const merge = <T extends { id: string }>(list: T[], entry: T) =>
  list.map((e) => (e.id === entry.id ? { ...e, ...entry } : e));

// Updates still in flight, by stream id: the last configuration sent and how many await answers.
type Pending<C> = Map<string, { config: C; count: number }>;

// A change arrives as the shown record with fields put over it; while an earlier update is
// unanswered the shown record lags, so only the fields that differ from it go over what was sent.
function overPending<C extends object>(pending: Pending<C>, shown: C, config: C): C {
  const base = pending.get((config as { id: string }).id)?.config;
  if (!base) return config;
  const next = { ...base };
  for (const key of Object.keys(config) as (keyof C)[]) {
    if (config[key] !== shown[key]) next[key] = config[key];
  }
  return next;
}

function holdPending<C extends { id: string }>(pending: Pending<C>, config: C): () => void {
  const entry = pending.get(config.id);
  pending.set(config.id, { config, count: (entry?.count ?? 0) + 1 });
  return () => {
    const held = pending.get(config.id);
    if (held && --held.count === 0) pending.delete(config.id);
  };
}

export function useStreams(
  onConfigsChanged: (senders: SenderConfig[], receivers: ReceiverConfig[]) => void | Promise<void>,
): StreamStore {
  const [senders, setSenders] = useJsonState<SenderStatus[]>([]);
  const [receivers, setReceivers] = useJsonState<ReceiverStatus[]>([]);
  const [loadingIds, setLoadingIds] = useState<Record<string, boolean>>({});
  const [error, setError] = useState<string | null>(null);
  const [ready, setReady] = useState(false);
  const latest = useRef<Lists>({ senders: [], receivers: [] });
  const remembered = useRef(new Map<string, string>());
  const pendingSenders = useRef<Pending<SenderConfig>>(new Map());
  const pendingReceivers = useRef<Pending<ReceiverConfig>>(new Map());
  // Streams whose removal was asked for: a field committing as its dialog closes sends nothing.
  const removing = useRef(new Set<string>());
  const sequence = useRef(new Sequence());
  const onChanged = useRef(onConfigsChanged);
  onChanged.current = onConfigsChanged;

  // Changes wait for the bootstrap: before it, the back end's lists are not the stored ones, and
  // a change saved then would write them over the file. A waiting change learns either that the
  // gate opened (none) or why it is refused.
  const gate = useRef({ open: false, refusal: null as string | null, waiting: [] as ((refusal: string | null) => void)[] });
  const markBootstrapped = useCallback(() => {
    const g = gate.current;
    g.open = true;
    g.refusal = null;
    for (const wake of g.waiting.splice(0)) wake(null);
  }, []);
  const refuseChanges = useCallback((text: string | null) => {
    const g = gate.current;
    if (g.open) return;
    g.refusal = text;
    if (text !== null) for (const wake of g.waiting.splice(0)) wake(text);
  }, []);

  const setLists = useCallback(
    (lists: Lists) => {
      latest.current = lists;
      setSenders(lists.senders);
      setReceivers(lists.receivers);
    },
    [setSenders, setReceivers],
  );

  const applyLists = useCallback(
    (info: StreamInfo) => {
      setLists({ senders: info.senders, receivers: info.receivers });
      for (const sender of info.senders) {
        if (sender.last_error) {
          if (remembered.current.get(sender.id) !== sender.last_error) {
            remembered.current.set(sender.id, sender.last_error);
            setError(`${sender.label || "Sender"}: ${sender.last_error}`);
          }
        } else {
          remembered.current.delete(sender.id);
        }
      }
    },
    [setLists],
  );

  const applyInfo = useCallback(
    (info: StreamInfo, n: number) => {
      if (sequence.current.accept(n)) applyLists(info);
    },
    [applyLists],
  );

  const request = useCallback(async (send: () => Promise<StreamInfo> = getStreamInfo) => {
    const n = sequence.current.next();
    try {
      applyInfo(await send(), n);
    } catch (failure) {
      console.error("Failed to get stream status:", failure);
    }
  }, [applyInfo]);

  // An early answer already in is the first request's: applied before the first frame.
  const answered = useRef(false);
  useLayoutEffect(() => {
    const early = takeAnswered("streams");
    if (!early) return;
    answered.current = true;
    applyInfo(early.value, sequence.current.next());
    setReady(true);
  }, [applyInfo]);

  useEffect(() => {
    let first = !answered.current;
    return startPoll(
      async () => {
        await request(first ? () => firstRequest("streams", getStreamInfo) : getStreamInfo);
        if (first) setReady(true);
        first = false;
      },
      STREAM_POLL_MS,
      !answered.current,
      firstRequestsSentAt(),
    );
  }, [request]);

  const saveLists = useCallback(
    () =>
      onChanged.current(
        latest.current.senders.map(toSenderConfig),
        latest.current.receivers.map(toReceiverConfig),
      ),
    [],
  );

  const changeLists = useCallback(
    (lists: Lists) => {
      sequence.current.supersede();
      setLists(lists);
      void saveLists();
    },
    [setLists, saveLists],
  );

  const bootstrapFromSettings = useCallback(
    async (storedSenders: SenderConfig[], storedReceivers: ReceiverConfig[]) => {
      const info = await syncStreamConfigs(storedSenders, storedReceivers);
      // Its answer holds whatever order the polls came back in: a poll sent after it may have run
      // first in the back end, with the lists from before the hand-over.
      sequence.current.supersede();
      applyLists(info);
      await saveLists();
    },
    [applyLists, saveLists],
  );

  const runChange = useCallback(async <T,>(send: () => Promise<T>, change: (answer: T) => Lists | null) => {
    const g = gate.current;
    if (!g.open) {
      const refusal = g.refusal ?? (await new Promise<string | null>((wake) => g.waiting.push(wake)));
      if (refusal !== null) {
        setError(refusal);
        return undefined;
      }
    }
    setError(null);
    try {
      const answer = await send();
      const lists = change(answer);
      if (lists) changeLists(lists);
      return answer;
    } catch (failure) {
      setError(errorText(failure));
      return undefined;
    }
  }, [changeLists]);

  const handleAddSender = useCallback(
    () => runChange(addSender, (s) => ({ ...latest.current, senders: append(latest.current.senders, s) })),
    [runChange],
  );
  const handleAddReceiver = useCallback(
    () => runChange(addReceiver, (r) => ({ ...latest.current, receivers: append(latest.current.receivers, r) })),
    [runChange],
  );
  const handleRemoveSender = useCallback(
    async (id: string) => {
      removing.current.add(id);
      await runChange(
        () => removeSender(id),
        () => ({ ...latest.current, senders: latest.current.senders.filter((s) => s.id !== id) }),
      );
      // Gone from the list when it worked; listed again for edits when it failed.
      removing.current.delete(id);
    },
    [runChange],
  );
  const handleRemoveReceiver = useCallback(
    async (id: string) => {
      removing.current.add(id);
      await runChange(
        () => removeReceiver(id),
        () => ({ ...latest.current, receivers: latest.current.receivers.filter((r) => r.id !== id) }),
      );
      // Gone from the list when it worked; listed again for edits when it failed.
      removing.current.delete(id);
    },
    [runChange],
  );
  const handleUpdateSender = useCallback(
    async (config: SenderConfig) => {
      if (removing.current.has(config.id)) return;
      const shown = latest.current.senders.find((s) => s.id === config.id);
      const next = shown
        ? overPending(pendingSenders.current, toSenderConfig(shown), toSenderConfig(config))
        : toSenderConfig(config);
      const release = holdPending(pendingSenders.current, next);
      try {
        await runChange(
          () => updateSender(next),
          (s) => ({ ...latest.current, senders: merge(latest.current.senders, s) }),
        );
      } finally {
        release();
      }
    },
    [runChange],
  );
  const handleUpdateReceiver = useCallback(
    async (config: ReceiverConfig) => {
      if (removing.current.has(config.id)) return;
      const shown = latest.current.receivers.find((r) => r.id === config.id);
      const next = shown
        ? overPending(pendingReceivers.current, toReceiverConfig(shown), toReceiverConfig(config))
        : toReceiverConfig(config);
      const release = holdPending(pendingReceivers.current, next);
      try {
        await runChange(
          () => updateReceiver(next),
          (r) => ({ ...latest.current, receivers: merge(latest.current.receivers, r) }),
        );
      } finally {
        release();
      }
    },
    [runChange],
  );

  const setLoading = useCallback((id: string, on: boolean) => {
    setLoadingIds((ids) => ({ ...ids, [id]: on }));
  }, []);

  const toggleSender = useCallback(
    async (id: string, address?: string | null, destination?: string | null) => {
      const sender = latest.current.senders.find((s) => s.id === id);
      if (!sender) return;
      setError(null);
      setLoading(id, true);
      try {
        if (sender.running) {
          await stopSender(id);
        } else {
          const targetIp = (address ?? sender.target_ip ?? "").trim();
          const destinationId = (destination ?? sender.target_endpoint_id ?? "").trim();
          if (targetIp === "") throw "Choose a device to send to, or enter its IP address.";
          if (sender.use_manual_ip && !isValidIpAddress(targetIp)) {
            throw `"${targetIp}" isn't a valid IPv4 or IPv6 address.`;
          }
          if (destinationId === "") throw "Choose a receiver on the other device (start one there first).";
          await loadPlatformInfo();
          remembered.current.delete(id);
          await startSender(id, targetIp, destinationId, sender.input_device_id);
        }
      } catch (failure) {
        setError(errorText(failure));
      }
      await request();
      setLoading(id, false);
    },
    [request, setLoading],
  );

  const toggleReceiver = useCallback(
    async (id: string) => {
      const receiver = latest.current.receivers.find((r) => r.id === id);
      if (!receiver) return;
      setError(null);
      setLoading(id, true);
      try {
        if (receiver.running) {
          await stopReceiver(id);
        } else {
          await loadPlatformInfo();
          await startReceiver(id);
        }
      } catch (failure) {
        setError(errorText(failure));
      }
      await request();
      setLoading(id, false);
    },
    [request, setLoading],
  );

  const previewSenderVolume = useCallback(async (id: string, volume: number) => {
    const sender = latest.current.senders.find((s) => s.id === id);
    if (!sender) return;
    try {
      const base = pendingSenders.current.get(id)?.config ?? toSenderConfig(sender);
      await updateSender({ ...base, volume });
    } catch (failure) {
      console.error("Failed to set sender volume:", failure);
    }
  }, []);

  const previewReceiverVolume = useCallback(async (id: string, volume: number) => {
    const receiver = latest.current.receivers.find((r) => r.id === id);
    if (!receiver) return;
    try {
      const base = pendingReceivers.current.get(id)?.config ?? toReceiverConfig(receiver);
      await updateReceiver({ ...base, volume });
    } catch (failure) {
      console.error("Failed to set receiver volume:", failure);
    }
  }, []);

  const beginSender = useCallback(
    async (id: string, address: string, destination: string, inputDeviceId: string | null) => {
      await loadPlatformInfo();
      remembered.current.delete(id);
      await startSender(id, address, destination, inputDeviceId);
      await request();
    },
    [request],
  );

  const beginReceiver = useCallback(
    async (id: string) => {
      await loadPlatformInfo();
      await startReceiver(id);
      await request();
    },
    [request],
  );

  const anySenderRunning = useMemo(() => senders.some((s) => s.running), [senders]);
  const anyReceiverRunning = useMemo(() => receivers.some((r) => r.running), [receivers]);

  return {
    senders,
    receivers,
    loadingIds,
    error,
    ready,
    anySenderRunning,
    anyReceiverRunning,
    setError,
    markBootstrapped,
    refuseChanges,
    bootstrapFromSettings,
    handleAddSender,
    handleRemoveSender,
    handleUpdateSender,
    toggleSender,
    previewSenderVolume,
    beginSender,
    handleAddReceiver,
    handleRemoveReceiver,
    handleUpdateReceiver,
    toggleReceiver,
    previewReceiverVolume,
    beginReceiver,
  };
}
