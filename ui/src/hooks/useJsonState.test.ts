import { act, renderHook } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { useJsonState } from "./useJsonState";

describe("useJsonState", () => {
  it("replaces the value only when its key changes; the first set always replaces", () => {
    const initial = [1];
    const { result } = renderHook(() => useJsonState(initial));
    const same = [1];
    act(() => result.current[1](same));
    expect(result.current[0]).toBe(same);
    act(() => result.current[1]([1]));
    expect(result.current[0]).toBe(same);
    act(() => result.current[1]([2]));
    expect(result.current[0]).toEqual([2]);
  });

  it("compares by the key function of the latest render", () => {
    const { result, rerender } = renderHook(({ key }) => useJsonState({ a: 1, b: 1 }, key), {
      initialProps: { key: (v: { a: number; b: number }) => String(v.a) },
    });
    const first = { a: 1, b: 1 };
    act(() => result.current[1](first));
    act(() => result.current[1]({ a: 1, b: 2 }));
    expect(result.current[0]).toBe(first);
    rerender({ key: (v) => `${v.a}/${v.b}` });
    act(() => result.current[1]({ a: 1, b: 2 }));
    expect(result.current[0]).toEqual({ a: 1, b: 2 });
  });
});
