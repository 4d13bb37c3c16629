// The one way to the back end: the shell injects `__VENDARO_BRIDGE__` into the window before any
// page script runs. A call resolves with the command's JSON answer or rejects with its error text.

export interface Bridge {
  invoke(command: string, args: Record<string, unknown>): Promise<unknown>;
}

declare global {
  interface Window {
    __VENDARO_BRIDGE__?: Bridge;
  }
}

export function invokeCommand<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = window.__VENDARO_BRIDGE__;
  if (!bridge) return Promise.reject("The command bridge is not available");
  return bridge.invoke(command, args) as Promise<T>;
}

export function errorText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  if (typeof failure === "string") return failure;
  try {
    return JSON.stringify(failure) ?? String(failure);
  } catch {
    return String(failure);
  }
}
