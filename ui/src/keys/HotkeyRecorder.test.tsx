import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useEffect, useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { HotkeyRecorder } from "./HotkeyRecorder";

afterEach(cleanup);

interface Mods {
  ctrlKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  metaKey?: boolean;
  repeat?: boolean;
}

const down = (code: string, mods: Mods = {}) => fireEvent.keyDown(window, { code, ...mods });
const up = (code: string, mods: Mods = {}) => fireEvent.keyUp(window, { code, ...mods });

// A caller that stores what the recorder reports, as the settings dialogs do.
function Stored({ initial, onChange }: { initial: number[]; onChange: (codes: number[]) => void }) {
  const [value, setValue] = useState(initial);
  return (
    <HotkeyRecorder
      value={value}
      label="Hotkey"
      clearable
      onChange={(codes) => {
        onChange(codes);
        setValue(codes);
      }}
    />
  );
}

function setup(initial: number[] = [29, 56, 1]) {
  const onChange = vi.fn();
  render(<Stored initial={initial} onChange={onChange} />);
  const chip = () => screen.getByRole("button", { name: /^Hotkey:/ });
  return { onChange, chip };
}

describe("HotkeyRecorder", () => {
  it("shows the stored hotkey with its accessible label and a clear button", () => {
    const { chip, onChange } = setup();
    expect(chip().textContent).toBe("Ctrl + Alt + Esc");
    expect(chip().getAttribute("aria-label")).toBe("Hotkey: Ctrl + Alt + Esc. Click to change.");
    expect(chip().className).toBe("hotkey-chip");
    fireEvent.click(screen.getByRole("button", { name: "Clear Hotkey" }));
    expect(onChange).toHaveBeenCalledWith([]);
    expect(chip().textContent).toBe("None");
    expect(screen.queryByRole("button", { name: "Clear Hotkey" })).toBeNull();
  });

  it("records Ctrl+Alt+2 only once the last key is up", () => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    expect(chip().textContent).toBe("Press keys…");
    expect(chip().className).toBe("hotkey-chip recording");
    expect(screen.queryByRole("button", { name: "Clear Hotkey" })).toBeNull();
    down("ControlLeft", { ctrlKey: true });
    down("AltLeft", { ctrlKey: true, altKey: true });
    down("Digit2", { ctrlKey: true, altKey: true });
    expect(chip().textContent).toBe("Ctrl + Alt + 2");
    up("Digit2", { ctrlKey: true, altKey: true });
    up("ControlLeft", { altKey: true });
    expect(onChange).not.toHaveBeenCalled();
    expect(chip().textContent).toBe("Ctrl + Alt + 2");
    up("AltLeft");
    expect(onChange).toHaveBeenCalledExactlyOnceWith([29, 56, 3]);
    expect(chip().textContent).toBe("Ctrl + Alt + 2");
    expect(chip().className).toBe("hotkey-chip");
  });

  it("keeps the right-hand code of Right Ctrl+K", () => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    down("ControlRight", { ctrlKey: true });
    down("KeyK", { ctrlKey: true });
    up("KeyK", { ctrlKey: true });
    up("ControlRight");
    expect(onChange).toHaveBeenCalledExactlyOnceWith([97, 37]);
    expect(chip().textContent).toBe("Right Ctrl + K");
  });

  it("counts a modifier held before recording began", () => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    down("KeyJ", { metaKey: true });
    up("KeyJ", { metaKey: true });
    expect(onChange).toHaveBeenCalledExactlyOnceWith([125, 36]);
  });

  it("records Esc in a chord without closing the dialog around it", () => {
    const onClose = vi.fn();
    function Dialog() {
      const [value, setValue] = useState<number[]>([]);
      useEffect(() => {
        const onKey = (e: KeyboardEvent) => e.key === "Escape" && onClose();
        window.addEventListener("keydown", onKey);
        return () => window.removeEventListener("keydown", onKey);
      }, []);
      return (
        <div onKeyDown={(e) => e.key === "Escape" && onClose()}>
          <HotkeyRecorder value={value} onChange={setValue} label="Hotkey" />
        </div>
      );
    }
    render(<Dialog />);
    const chip = screen.getByRole("button", { name: /^Hotkey:/ });
    fireEvent.click(chip);
    down("ControlLeft", { ctrlKey: true });
    const esc = new KeyboardEvent("keydown", { code: "Escape", key: "Escape", ctrlKey: true, bubbles: true, cancelable: true });
    act(() => {
      chip.dispatchEvent(esc);
    });
    expect(esc.defaultPrevented).toBe(true);
    expect(chip.textContent).toBe("Ctrl + Esc");
    up("Escape", { ctrlKey: true });
    up("ControlLeft");
    expect(onClose).not.toHaveBeenCalled();
    expect(chip.textContent).toBe("Ctrl + Esc");
  });

  it.each([
    ["Ctrl and Alt alone", [["ControlLeft", { ctrlKey: true }], ["AltLeft", { ctrlKey: true, altKey: true }]]],
    ["a key without a code", [["F13", {}]]],
  ] as [string, [string, Mods][]][])("keeps recording after %s", (_name, keys) => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    for (const [code, mods] of keys) down(code, mods);
    for (const [code] of [...keys].reverse()) up(code);
    expect(onChange).not.toHaveBeenCalled();
    expect(chip().textContent).toBe("Press keys…");
    expect(chip().className).toBe("hotkey-chip recording");
    // The next chord starts afresh: the refused keys are not part of it.
    down("ControlLeft", { ctrlKey: true });
    down("Digit5", { ctrlKey: true });
    up("Digit5", { ctrlKey: true });
    up("ControlLeft");
    expect(onChange).toHaveBeenCalledExactlyOnceWith([29, 6]);
  });

  it.each([
    ["a lone F9", [["F9", {}]], [67], "F9"],
    ["a lone Esc", [["Escape", {}]], [1], "Esc"],
    ["a lone letter", [["KeyA", {}]], [30], "A"],
    ["Space", [["Space", {}]], [57], "Space"],
    ["an arrow", [["ArrowLeft", {}]], [105], "←"],
    ["Shift and a letter", [["ShiftLeft", { shiftKey: true }], ["KeyA", { shiftKey: true }]], [42, 30], "Shift + A"],
    ["AltGr and a digit", [["AltRight", {}], ["Digit2", {}]], [100, 3], "AltGr + 2"],
    ["two plain keys", [["KeyA", {}], ["KeyS", {}]], [30, 31], "A + S"],
  ] as [string, [string, Mods][], number[], string][])("records %s", (_name, keys, codes, text) => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    for (const [code, mods] of keys) down(code, mods);
    for (const [code] of [...keys].reverse()) up(code);
    expect(onChange).toHaveBeenCalledExactlyOnceWith(codes);
    expect(chip().textContent).toBe(text);
    expect(chip().className).toBe("hotkey-chip");
  });

  it("ends a recording when another recorder starts, which then takes the keys", () => {
    const first = vi.fn();
    const second = vi.fn();
    render(
      <>
        <HotkeyRecorder value={[29, 56, 1]} onChange={first} label="Return hotkey" />
        <HotkeyRecorder value={[]} onChange={second} label="Cycle hotkey" />
      </>,
    );
    const returnChip = screen.getByRole("button", { name: /^Return hotkey:/ });
    const cycleChip = screen.getByRole("button", { name: /^Cycle hotkey:/ });
    fireEvent.click(returnChip);
    fireEvent.click(cycleChip);
    expect(returnChip.className).toBe("hotkey-chip");
    expect(returnChip.textContent).toBe("Ctrl + Alt + Esc");
    expect(cycleChip.className).toBe("hotkey-chip recording");
    down("ControlLeft", { ctrlKey: true });
    down("KeyK", { ctrlKey: true });
    up("KeyK", { ctrlKey: true });
    up("ControlLeft");
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledExactlyOnceWith([29, 37]);
    // The one ended does not record again by itself.
    down("KeyJ");
    up("KeyJ");
    expect(first).not.toHaveBeenCalled();
  });

  it("ignores repeats and swallows unmapped keys", () => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    down("ControlLeft", { ctrlKey: true });
    down("KeyB", { ctrlKey: true, repeat: true });
    const media = new KeyboardEvent("keydown", { code: "MediaPlayPause", bubbles: true, cancelable: true });
    act(() => {
      window.dispatchEvent(media);
    });
    expect(media.defaultPrevented).toBe(true);
    expect(chip().textContent).toBe("Ctrl");
    down("KeyB", { ctrlKey: true });
    up("KeyB", { ctrlKey: true });
    up("ControlLeft");
    expect(onChange).toHaveBeenCalledExactlyOnceWith([29, 48]);
  });

  it.each([
    ["a second click", (chip: HTMLElement) => fireEvent.click(chip)],
    ["the window losing focus", () => fireEvent.blur(window)],
  ])("ends without a change on %s", (_name, end) => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    down("ControlLeft", { ctrlKey: true });
    end(chip());
    expect(chip().className).toBe("hotkey-chip");
    expect(chip().textContent).toBe("Ctrl + Alt + Esc");
    const key = new KeyboardEvent("keydown", { code: "KeyA", bubbles: true, cancelable: true });
    window.dispatchEvent(key);
    expect(key.defaultPrevented).toBe(false);
    expect(onChange).not.toHaveBeenCalled();
  });

  it("lets keys through again once unmounted mid-recording", () => {
    const { chip, onChange } = setup();
    fireEvent.click(chip());
    down("ControlLeft", { ctrlKey: true });
    cleanup();
    const seen = vi.fn();
    window.addEventListener("keydown", seen);
    const key = new KeyboardEvent("keydown", { code: "KeyA", bubbles: true, cancelable: true });
    window.dispatchEvent(key);
    window.removeEventListener("keydown", seen);
    expect(key.defaultPrevented).toBe(false);
    expect(seen).toHaveBeenCalledOnce();
    expect(onChange).not.toHaveBeenCalled();
  });

  it("shows a code listed twice once, and Num Lock by number", () => {
    render(<HotkeyRecorder value={[69, 29, 29]} onChange={() => {}} label="Cycle" />);
    expect(screen.getByRole("button", { name: /^Cycle:/ }).textContent).toBe("Ctrl + Key 69");
    expect(screen.queryByRole("button", { name: "Clear Cycle" })).toBeNull();
  });
});
