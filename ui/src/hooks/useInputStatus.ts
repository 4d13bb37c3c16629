import { useCallback, useEffect, useLayoutEffect, useRef } from "react";
import { firstRequest, firstRequestsSentAt, takeAnswered } from "../api/firstRequests";
import { errorText } from "../bridge";
import {
  getInputStatus,
  inputConfirmTarget,
  inputDecidePairing,
  inputForgetHost,
  inputReleaseControl,
  inputRetryBackends,
  inputSetActive,
  setInputSettings,
} from "../commands";
import type { InputSettings, InputStatus } from "../types";
import { Sequence } from "./sequence";
import { startPoll } from "./timer";
import { useJsonState } from "./useJsonState";

export const INPUT_STATUS_POLL_MS = 1000;

export interface InputStore {
  status: InputStatus | null;
  busy: boolean;
  patchSettings(fields: Partial<InputSettings>): Promise<void>;
  setActive(target: string | null): Promise<void>;
  releaseControl(): Promise<void>;
  decidePairing(requestId: number, approve: boolean): Promise<void>;
  confirmTarget(target: string, code: number, matches: boolean): Promise<void>;
  forgetHost(fingerprint: string): Promise<void>;
  retryBackends(): Promise<void>;
}

export function useInputStatus(onError: (text: string | null) => void): InputStore {
  const [status, setStatus] = useJsonState<InputStatus | null>(null);
  const latest = useRef<InputStatus | null>(null);
  const sequence = useRef(new Sequence());
  // While patches are in flight the next one merges over what was last sent, not over a
  // status that may predate it.
  const sent = useRef<{ settings: InputSettings; pending: number } | null>(null);
  const reportError = useRef(onError);
  reportError.current = onError;

  const hold = useCallback(
    (next: InputStatus | null) => {
      latest.current = next;
      setStatus(next);
    },
    [setStatus],
  );

  const request = useCallback(async (send: () => Promise<InputStatus> = getInputStatus) => {
    const n = sequence.current.next();
    try {
      const answer = await send();
      if (sequence.current.accept(n)) hold(answer);
    } catch (failure) {
      if (sequence.current.accept(n)) hold(null);
      console.debug("Input status unavailable:", failure);
    }
  }, [hold]);

  // An early answer already in is the first request's: held before the first frame.
  const answered = useRef(false);
  useLayoutEffect(() => {
    const early = takeAnswered("input");
    if (!early) return;
    answered.current = true;
    if (sequence.current.accept(sequence.current.next())) hold(early.value);
  }, [hold]);

  useEffect(() => {
    let first = true;
    return startPoll(
      () => {
        const send = first ? () => firstRequest("input", getInputStatus) : getInputStatus;
        first = false;
        return request(send);
      },
      INPUT_STATUS_POLL_MS,
      !answered.current,
      firstRequestsSentAt(),
    );
  }, [request]);

  const act = useCallback(
    async (send: () => Promise<unknown>) => {
      try {
        await send();
      } catch (failure) {
        reportError.current(errorText(failure));
      }
      void request();
    },
    [request],
  );

  const patchSettings = useCallback(
    async (fields: Partial<InputSettings>) => {
      const current = latest.current;
      if (!current) return;
      const merged = { ...(sent.current?.settings ?? current.settings), ...fields };
      sent.current = { settings: merged, pending: (sent.current?.pending ?? 0) + 1 };
      sequence.current.supersede();
      hold({ ...current, settings: merged });
      const n = sequence.current.next();
      await act(async () => {
        try {
          const answer = await setInputSettings(merged);
          if (sequence.current.accept(n)) hold(answer);
        } finally {
          if (sent.current && --sent.current.pending === 0) sent.current = null;
        }
      });
    },
    [act, hold],
  );

  const setActive = useCallback((target: string | null) => act(() => inputSetActive(target)), [act]);
  const releaseControl = useCallback(() => act(inputReleaseControl), [act]);
  const decidePairing = useCallback(
    (requestId: number, approve: boolean) => act(() => inputDecidePairing(requestId, approve)),
    [act],
  );
  const forgetHost = useCallback((fingerprint: string) => act(() => inputForgetHost(fingerprint)), [act]);
  const retryBackends = useCallback(() => act(inputRetryBackends), [act]);

  const confirmTarget = useCallback(
    (target: string, code: number, matches: boolean) => {
      const name = latest.current?.settings.targets.find((t) => t.id === target)?.name ?? "That device";
      return act(async () => {
        await inputConfirmTarget(target, code, matches);
        if (!matches) {
          reportError.current(
            `Removed ${name}: the codes didn't match, so another device may have answered in its place.`,
          );
        }
      });
    },
    [act],
  );

  return {
    status,
    busy: false,
    patchSettings,
    setActive,
    releaseControl,
    decidePairing,
    confirmTarget,
    forgetHost,
    retryBackends,
  };
}
