import { useCallback, useRef, useState } from "react";

const jsonKey = (value: unknown) => JSON.stringify(value) ?? "";

// A state holder that replaces its value only when the value's key changes, so a poll that
// repeats the held state renders nothing. The first value set always replaces the initial one.
export function useJsonState<T>(
  initial: T,
  keyOf: (value: T) => string = jsonKey,
): [T, (value: T) => void] {
  const [value, setValue] = useState<T>(initial);
  const lastKey = useRef<string | null>(null);
  const keyFn = useRef(keyOf);
  keyFn.current = keyOf;
  const set = useCallback((next: T) => {
    const key = keyFn.current(next);
    if (key === lastKey.current) return;
    lastKey.current = key;
    setValue(() => next);
  }, []);
  return [value, set];
}
