import { KEY_CODE, keyForCharacter } from "../keys/keyCodes";
import type { SendInput } from "./commands";

// The zero-width space the hidden field holds when it looks empty, so that a Backspace there still
// arrives as a deletion.
export const FIELD_SENTINEL = "\u200b";
export const FIELD_RESET_LENGTH = 64;

// Latched modifiers and key taps of the on-screen keyboard. Latches send nothing themselves: the
// next tapped key is wrapped in them and then they are let go.
export class TrackpadKeys {
  private latchedCodes: number[] = [];

  constructor(private readonly send: SendInput) {}

  get latched(): readonly number[] {
    return this.latchedCodes;
  }

  isLatched(code: number): boolean {
    return this.latchedCodes.includes(code);
  }

  toggleLatch(code: number): void {
    this.latchedCodes = this.isLatched(code)
      ? this.latchedCodes.filter((c) => c !== code)
      : [...this.latchedCodes, code];
  }

  // Taps a key inside the latched modifiers (plus left Shift when wanted), then unlatches them.
  tapKey(code: number, shift = false): void {
    this.tapWith(this.latchedCodes, code, shift);
  }

  // Taps a key alone, leaving the latches as they are.
  tapPlain(code: number): void {
    this.key(code, true);
    this.key(code, false);
  }

  // Types text as the hidden field delivers it, one character (code point) at a time: line breaks
  // as Enter, other characters as text, or as keys while modifiers are latched.
  typeText(text: string): void {
    const latched = this.latchedCodes;
    for (const char of text.replace(/\r\n?/g, "\n")) {
      if (char === "\n") {
        this.tapWith(latched, KEY_CODE.ENTER, false);
      } else if (latched.length > 0) {
        const key = keyForCharacter(char);
        if (key) this.tapWith(latched, key.code, key.shift);
      } else if (!/^[\ud800-\udfff]$/.test(char)) {
        this.send({ name: "input_send_text", args: { text: char } });
      }
    }
  }

  // The trackpad goes away: nothing stays latched.
  end(): void {
    this.latchedCodes = [];
  }

  private tapWith(latched: readonly number[], code: number, shift: boolean): void {
    const modifiers = shift && !latched.includes(KEY_CODE.LEFTSHIFT) ? [...latched, KEY_CODE.LEFTSHIFT] : [...latched];
    for (const modifier of modifiers) this.key(modifier, true);
    this.tapPlain(code);
    for (const modifier of [...modifiers].reverse()) this.key(modifier, false);
    this.latchedCodes = [];
  }

  private key(code: number, pressed: boolean): void {
    this.send({ name: "input_send_key", args: { code, pressed } });
  }
}

// Follows the hidden text field: what was deleted becomes Backspaces, what was added is typed. Both
// are counted in code points, so an emoji is one character whichever way it goes.
export class HiddenFieldTyping {
  private lastValue = FIELD_SENTINEL;
  private composing = false;

  constructor(private readonly keys: TrackpadKeys) {}

  // The field was emptied back to the sentinel (opened, or reset after an input).
  reset(): string {
    this.lastValue = FIELD_SENTINEL;
    return FIELD_SENTINEL;
  }

  compositionStart(): void {
    this.composing = true;
  }

  compositionEnd(value: string): boolean {
    this.composing = false;
    return this.input(value);
  }

  // Handles one input event; true when the caller must put the field back to the sentinel (then
  // this side has already been reset).
  input(value: string): boolean {
    const before = Array.from(this.lastValue);
    const after = Array.from(value);
    let common = 0;
    while (common < before.length && common < after.length && before[common] === after[common]) common++;
    for (let i = common; i < before.length; i++) this.keys.tapPlain(KEY_CODE.BACKSPACE);
    this.keys.typeText(after.slice(common).join("").split(FIELD_SENTINEL).join(""));
    this.lastValue = value;
    if (this.composing) return false;
    if (after.length === 0 || after.length > FIELD_RESET_LENGTH || /[\r\n]/.test(value)) {
      this.reset();
      return true;
    }
    return false;
  }
}
