import { useEffect, useRef, useState } from "react";
import { hotkeyText, isModifierCode, keyCodeFromEventCode, sortHotkey } from "./keyCodes";

export interface HotkeyRecorderProps {
  value: readonly number[];
  onChange(codes: number[]): void;
  clearable?: boolean;
  label: string;
}

const PROMPT = "Press keys…";

// Only one recorder records at a time: starting one ends the one recording before it, which
// would otherwise take the keys first.
let stopRecording: (() => void) | null = null;

// Modifier flags of a key event with the left-hand code that stands for each.
const MODIFIER_FLAGS: readonly { on: (e: KeyboardEvent) => boolean; left: number; right: number }[] = [
  { on: (e) => e.ctrlKey, left: 29, right: 97 },
  { on: (e) => e.altKey, left: 56, right: 100 },
  { on: (e) => e.shiftKey, left: 42, right: 54 },
  { on: (e) => e.metaKey, left: 125, right: 126 },
];

// Records a hotkey from the physical keys pressed. It keeps no hotkey of its own: every change goes
// through `onChange`, and the chip shows `value` again once recording ends.
export function HotkeyRecorder({ value, onChange, clearable = false, label }: HotkeyRecorderProps) {
  const [recording, setRecording] = useState(false);
  const [shown, setShown] = useState<number[]>([]);
  const held = useRef(new Set<number>());
  const combination = useRef(new Set<number>());
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    if (!recording) return;
    const swallow = (event: Event) => {
      event.preventDefault();
      event.stopPropagation();
      event.stopImmediatePropagation();
    };
    const restart = () => {
      combination.current.clear();
      setShown([]);
    };
    const onKeyDown = (event: KeyboardEvent) => {
      swallow(event);
      const code = keyCodeFromEventCode(event.code);
      if (code === null || event.repeat) return;
      held.current.add(code);
      combination.current.add(code);
      for (const flag of MODIFIER_FLAGS) {
        const chord = combination.current;
        if (flag.on(event) && !chord.has(flag.left) && !chord.has(flag.right)) chord.add(flag.left);
      }
      setShown([...combination.current]);
    };
    const onKeyUp = (event: KeyboardEvent) => {
      swallow(event);
      const code = keyCodeFromEventCode(event.code);
      if (code !== null) held.current.delete(code);
      if (held.current.size > 0) return;
      const chord = [...combination.current];
      if (!chord.some((code) => !isModifierCode(code))) {
        restart();
        return;
      }
      setRecording(false);
      onChangeRef.current(sortHotkey(chord));
    };
    // Not in the capture phase: there it would also see every element of the page losing focus.
    const onBlur = () => setRecording(false);
    window.addEventListener("keydown", onKeyDown, true);
    window.addEventListener("keyup", onKeyUp, true);
    window.addEventListener("blur", onBlur);
    const stop = () => setRecording(false);
    stopRecording?.();
    stopRecording = stop;
    // Also runs on unmount, so a dialog closed mid-recording leaves no key swallowed.
    return () => {
      if (stopRecording === stop) stopRecording = null;
      window.removeEventListener("keydown", onKeyDown, true);
      window.removeEventListener("keyup", onKeyUp, true);
      window.removeEventListener("blur", onBlur);
    };
  }, [recording]);

  const toggle = () => {
    held.current.clear();
    combination.current.clear();
    setShown([]);
    setRecording((on) => !on);
  };

  const valueText = hotkeyText(value);
  const chipText = recording ? (shown.length === 0 ? PROMPT : hotkeyText(shown)) : valueText;
  return (
    <div className="hotkey-recorder">
      <button
        type="button"
        className={recording ? "hotkey-chip recording" : "hotkey-chip"}
        aria-label={`${label}: ${valueText}. Click to change.`}
        onClick={toggle}
      >
        {chipText}
      </button>
      {clearable && value.length > 0 && !recording && (
        <button type="button" className="hotkey-clear" aria-label={`Clear ${label}`} onClick={() => onChange([])}>
          ×
        </button>
      )}
    </div>
  );
}
