import { useEffect, useRef, useState, type PointerEvent } from "react";
import "./trackpad.css";
import { invokeCommand } from "../../bridge";
import { BUTTON_CODE, KEY_CODE } from "../../keys/keyCodes";
import { animationFrames, type FrameScheduler, type InputCommand } from "../../trackpad/commands";
import { FIELD_SENTINEL } from "../../trackpad/keyboard";
import { connectedTargets, createTrackpadSession, initialTargetChoice } from "../../trackpad/session";
import type { InputStatus } from "../../types";

export interface TrackpadOverlayProps {
  status: InputStatus;
  // The device it was opened on, or none to keep (or else take) whatever is connected.
  initialTarget: string | null;
  setActive(target: string | null): void | Promise<void>;
  onClose(): void;
  // Clock and frames of the gestures; tests pass their own. Without a clock, a touch is timed by
  // its events' own time stamps, which say when the finger moved rather than when it was handled.
  now?: () => number;
  frames?: FrameScheduler;
}

const HINT_ACTIVE =
  "Move with one finger · tap to click · two fingers to scroll or right-click · double-tap and drag to drag";

// The field looks empty again; the caret goes after the sentinel, so the next Backspace deletes it
// and the next character follows it.
function resetField(el: HTMLTextAreaElement): void {
  el.value = FIELD_SENTINEL;
  el.setSelectionRange(FIELD_SENTINEL.length, FIELD_SENTINEL.length);
}

// Sent without waiting: a failure (nothing under control, no input service) changes nothing here.
function sendInput(command: InputCommand): void {
  invokeCommand(command.name, command.args).catch(() => {});
}

type KeyButton = { label: string; code: number; name?: string };

const KEYS: KeyButton[] = [
  { label: "Esc", code: KEY_CODE.ESC },
  { label: "Tab", code: KEY_CODE.TAB },
];
const MODIFIERS: { label: string; code: number }[] = [
  { label: "Ctrl", code: KEY_CODE.LEFTCTRL },
  { label: "Alt", code: KEY_CODE.LEFTALT },
  { label: "Shift", code: KEY_CODE.LEFTSHIFT },
  { label: "Super", code: KEY_CODE.LEFTMETA },
];
const MORE_KEYS: KeyButton[] = [
  { label: "←", code: KEY_CODE.LEFT, name: "Left arrow" },
  { label: "↑", code: KEY_CODE.UP, name: "Up arrow" },
  { label: "↓", code: KEY_CODE.DOWN, name: "Down arrow" },
  { label: "→", code: KEY_CODE.RIGHT, name: "Right arrow" },
  { label: "Del", code: KEY_CODE.DELETE },
];

export function TrackpadOverlay({
  status,
  initialTarget,
  setActive,
  onClose,
  now,
  frames = animationFrames,
}: TrackpadOverlayProps) {
  const [session] = useState(() => createTrackpadSession(sendInput, frames));
  const [latched, setLatched] = useState<readonly number[]>([]);
  const [keyboardOpen, setKeyboardOpen] = useState(false);
  const field = useRef<HTMLTextAreaElement>(null);
  const syncLatches = () => setLatched(session.keys.latched);

  const connected = connectedTargets(status);
  const activeId = status.controller.active;
  const activeTarget = status.settings.targets.find((t) => t.id === activeId) ?? null;

  const latest = useRef({ status, initialTarget, setActive });
  latest.current = { status, initialTarget, setActive };

  // A held drag and latched modifiers are let go before control moves or the overlay goes, so
  // nothing stays pressed on the device.
  const endInput = () => {
    session.end();
    syncLatches();
    if (field.current) resetField(field.current);
  };
  useEffect(() => () => session.end(), [session]);

  // The target this overlay last saw or asked for.
  const expectedActive = useRef(activeId);
  const switchTo = (target: string | null) => {
    expectedActive.current = target;
    void latest.current.setActive(target);
  };

  const chose = useRef(false);
  useEffect(() => {
    if (chose.current) return;
    const { status: current, initialTarget: wanted } = latest.current;
    const choice = initialTargetChoice(current, wanted);
    if (choice === null) return;
    chose.current = true;
    if (choice !== current.controller.active) switchTo(choice);
  }, [connected.length]);

  // Control moved elsewhere (a hotkey, the canvas): what is held here belongs to the old target.
  const shownActive = useRef(activeId);
  useEffect(() => {
    if (shownActive.current === activeId) return;
    shownActive.current = activeId;
    if (expectedActive.current !== activeId) endInput();
    expectedActive.current = activeId;
  });

  const choose = (id: string) => {
    chose.current = true;
    endInput();
    switchTo(id === "" ? null : id);
  };
  const done = () => {
    endInput();
    switchTo(null);
    onClose();
  };

  const onPointerDown = (event: PointerEvent<HTMLDivElement>) => {
    try {
      event.currentTarget.setPointerCapture?.(event.pointerId);
    } catch {
      // A pointer the browser no longer tracks cannot be captured; its events still come here.
    }
    session.gestures.pointerDown(event.pointerId, event.clientX, event.clientY, now ? now() : event.timeStamp);
  };
  const onPointerMove = (event: PointerEvent<HTMLDivElement>) =>
    session.gestures.pointerMove(event.pointerId, event.clientX, event.clientY);
  const onPointerUp = (event: PointerEvent<HTMLDivElement>) =>
    session.gestures.pointerUp(event.pointerId, now ? now() : event.timeStamp);

  const click = (code: number) => {
    sendInput({ name: "input_send_button", args: { code, pressed: true } });
    sendInput({ name: "input_send_button", args: { code, pressed: false } });
  };
  const tapKey = (code: number) => {
    session.keys.tapKey(code);
    syncLatches();
  };
  const keyButton = ({ label, code, name }: KeyButton) => (
    <button key={label} type="button" aria-label={name} onClick={() => tapKey(code)}>
      {label}
    </button>
  );

  const onFieldInput = () => {
    const el = field.current;
    if (!el) return;
    if (session.field.input(el.value)) resetField(el);
    syncLatches();
  };
  const toggleKeyboard = () => {
    const el = field.current;
    if (!el) return;
    if (keyboardOpen) {
      el.blur();
      return;
    }
    session.field.reset();
    setKeyboardOpen(true);
    el.focus();
    resetField(el);
  };

  return (
    <div className="trackpad-overlay" role="dialog" aria-label="Trackpad">
      <div className="trackpad-top">
        <select
          className="trackpad-target"
          aria-label="Device to control"
          value={activeId ?? ""}
          onChange={(event) => choose(event.currentTarget.value)}
        >
          <option value="">Not controlling</option>
          {connected.map((t) => (
            <option key={t.id} value={t.id}>
              {t.name}
            </option>
          ))}
        </select>
        <button type="button" className="modal-done-btn" onClick={done}>
          Done
        </button>
      </div>
      <div
        className={activeTarget ? "trackpad-surface" : "trackpad-surface inactive"}
        onPointerDown={onPointerDown}
        onPointerMove={onPointerMove}
        onPointerUp={onPointerUp}
        onPointerCancel={onPointerUp}
        onContextMenu={(event) => event.preventDefault()}
      >
        <p className="trackpad-hint">{activeTarget ? HINT_ACTIVE : "Pick a device to control"}</p>
      </div>
      <div className="trackpad-buttons">
        <button type="button" onClick={() => click(BUTTON_CODE.LEFT)}>
          Left
        </button>
        <button type="button" onClick={() => click(BUTTON_CODE.MIDDLE)}>
          Middle
        </button>
        <button type="button" onClick={() => click(BUTTON_CODE.RIGHT)}>
          Right
        </button>
      </div>
      <div className="trackpad-keys">
        {KEYS.map(keyButton)}
        {MODIFIERS.map(({ label, code }) => {
          const on = latched.includes(code);
          return (
            <button
              key={label}
              type="button"
              className={on ? "latched" : undefined}
              aria-pressed={on}
              onClick={() => {
                session.keys.toggleLatch(code);
                syncLatches();
              }}
            >
              {label}
            </button>
          );
        })}
        {MORE_KEYS.map(keyButton)}
        <button
          type="button"
          className={keyboardOpen ? "keyboard-toggle latched" : "keyboard-toggle"}
          // Keeps the focus in the field, so a press while open closes rather than reopens it.
          onMouseDown={(event) => event.preventDefault()}
          onClick={toggleKeyboard}
        >
          Keyboard
        </button>
      </div>
      <textarea
        ref={field}
        className="trackpad-field"
        aria-label="Type on the controlled device"
        autoCapitalize="off"
        autoComplete="off"
        autoCorrect="off"
        spellCheck={false}
        defaultValue={FIELD_SENTINEL}
        onInput={onFieldInput}
        onCompositionStart={() => session.field.compositionStart()}
        onCompositionEnd={() => {
          const el = field.current;
          if (el && session.field.compositionEnd(el.value)) resetField(el);
          syncLatches();
        }}
        onBlur={() => setKeyboardOpen(false)}
      />
    </div>
  );
}
