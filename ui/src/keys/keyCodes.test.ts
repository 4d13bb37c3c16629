import { describe, expect, it } from "vitest";
import {
  EVENT_CODE_KEYS,
  KEY_NAMES,
  hotkeyText,
  isModifierCode,
  keyCodeFromEventCode,
  keyForCharacter,
  keyName,
  sortHotkey,
} from "./keyCodes";

// Written out key by key, independently of how the module builds its table.
const EXPECTED_EVENT_CODES: Record<string, number> = {
  Digit1: 2, Digit2: 3, Digit3: 4, Digit4: 5, Digit5: 6, Digit6: 7, Digit7: 8, Digit8: 9, Digit9: 10, Digit0: 11,
  KeyQ: 16, KeyW: 17, KeyE: 18, KeyR: 19, KeyT: 20, KeyY: 21, KeyU: 22, KeyI: 23, KeyO: 24, KeyP: 25,
  KeyA: 30, KeyS: 31, KeyD: 32, KeyF: 33, KeyG: 34, KeyH: 35, KeyJ: 36, KeyK: 37, KeyL: 38,
  KeyZ: 44, KeyX: 45, KeyC: 46, KeyV: 47, KeyB: 48, KeyN: 49, KeyM: 50,
  F1: 59, F2: 60, F3: 61, F4: 62, F5: 63, F6: 64, F7: 65, F8: 66, F9: 67, F10: 68,
  Escape: 1, Minus: 12, Equal: 13, Backspace: 14, Tab: 15, BracketLeft: 26, BracketRight: 27, Enter: 28,
  ControlLeft: 29, Semicolon: 39, Quote: 40, Backquote: 41, ShiftLeft: 42, Backslash: 43, Comma: 51,
  Period: 52, Slash: 53, ShiftRight: 54, NumpadMultiply: 55, AltLeft: 56, Space: 57, CapsLock: 58,
  NumLock: 69, ScrollLock: 70, Numpad7: 71, Numpad8: 72, Numpad9: 73, NumpadSubtract: 74, Numpad4: 75,
  Numpad5: 76, Numpad6: 77, NumpadAdd: 78, Numpad1: 79, Numpad2: 80, Numpad3: 81, Numpad0: 82,
  NumpadDecimal: 83, IntlBackslash: 86, F11: 87, F12: 88, IntlRo: 89, NumpadEnter: 96, ControlRight: 97,
  NumpadDivide: 98, PrintScreen: 99, AltRight: 100, Home: 102, ArrowUp: 103, PageUp: 104, ArrowLeft: 105,
  ArrowRight: 106, End: 107, ArrowDown: 108, PageDown: 109, Insert: 110, Delete: 111, Pause: 119,
  MetaLeft: 125, OSLeft: 125, MetaRight: 126, OSRight: 126, ContextMenu: 127,
};

const EXPECTED_NAMES: [number, string][] = [
  [1, "Esc"], [12, "-"], [13, "="], [14, "Backspace"], [15, "Tab"], [26, "["], [27, "]"], [28, "Enter"],
  [29, "Ctrl"], [39, ";"], [40, "'"], [41, "`"], [42, "Shift"], [43, "\\"], [51, ","], [52, "."], [53, "/"],
  [54, "Right Shift"], [56, "Alt"], [57, "Space"], [58, "Caps Lock"], [97, "Right Ctrl"], [100, "AltGr"],
  [102, "Home"], [103, "↑"], [104, "Page Up"], [105, "←"], [106, "→"], [107, "End"], [108, "↓"],
  [109, "Page Down"], [110, "Insert"], [111, "Delete"], [119, "Pause"], [125, "Super"], [126, "Right Super"],
  [127, "Menu"],
  [2, "1"], [3, "2"], [4, "3"], [5, "4"], [6, "5"], [7, "6"], [8, "7"], [9, "8"], [10, "9"], [11, "0"],
  [16, "Q"], [17, "W"], [18, "E"], [19, "R"], [20, "T"], [21, "Y"], [22, "U"], [23, "I"], [24, "O"], [25, "P"],
  [30, "A"], [31, "S"], [32, "D"], [33, "F"], [34, "G"], [35, "H"], [36, "J"], [37, "K"], [38, "L"],
  [44, "Z"], [45, "X"], [46, "C"], [47, "V"], [48, "B"], [49, "N"], [50, "M"],
  [59, "F1"], [60, "F2"], [61, "F3"], [62, "F4"], [63, "F5"], [64, "F6"], [65, "F7"], [66, "F8"], [67, "F9"],
  [68, "F10"], [87, "F11"], [88, "F12"],
  [82, "Num 0"], [79, "Num 1"], [80, "Num 2"], [81, "Num 3"], [75, "Num 4"], [76, "Num 5"], [77, "Num 6"],
  [71, "Num 7"], [72, "Num 8"], [73, "Num 9"],
];

describe("browser key codes", () => {
  it("maps every listed key to its evdev code and nothing else", () => {
    expect(Object.fromEntries(EVENT_CODE_KEYS)).toEqual(EXPECTED_EVENT_CODES);
    expect(EVENT_CODE_KEYS.size).toBe(108);
    for (const [code, evdev] of Object.entries(EXPECTED_EVENT_CODES)) expect(keyCodeFromEventCode(code)).toBe(evdev);
  });

  it.each(["F13", "F24", "MediaPlayPause", "BrowserBack", "NumpadEqual", "Lang1", "KanaMode", "", "constructor", "__proto__"])(
    "has no code for %j",
    (code) => expect(keyCodeFromEventCode(code)).toBeNull(),
  );
});

describe("key names", () => {
  it("names every listed code and nothing else", () => {
    expect(new Map(KEY_NAMES)).toEqual(new Map(EXPECTED_NAMES));
    for (const [code, name] of EXPECTED_NAMES) expect(keyName(code)).toBe(name);
  });

  it.each([55, 69, 70, 74, 78, 83, 86, 89, 96, 98, 99, 0, 300])("shows code %i by its number", (code) => {
    expect(keyName(code)).toBe(`Key ${code}`);
  });

  it("knows the eight modifiers", () => {
    const all = Array.from({ length: 300 }, (_, i) => i).filter(isModifierCode);
    expect(all).toEqual([29, 42, 54, 56, 97, 100, 125, 126]);
  });
});

describe("hotkey order and text", () => {
  it.each([
    [[56, 29, 3], [29, 56, 3]],
    [[1, 56, 29], [29, 56, 1]],
    [[125, 42, 30], [42, 125, 30]],
    [[126, 125, 54, 42, 100, 56, 97, 29], [29, 97, 56, 100, 42, 54, 125, 126]],
    [[30, 3, 29, 3, 29], [29, 3, 30]],
    [[], []],
  ])("sorts %j to %j", (codes, sorted) => expect(sortHotkey(codes)).toEqual(sorted));

  it.each([
    [[], "None"],
    [[29, 56, 1], "Ctrl + Alt + Esc"],
    [[56, 1, 29], "Ctrl + Alt + Esc"],
    [[125, 42, 30], "Shift + Super + A"],
    [[97, 37], "Right Ctrl + K"],
    [[29, 69], "Ctrl + Key 69"],
    [[69], "Key 69"],
    [[29, 3, 3], "Ctrl + 2"],
  ])("writes %j as %j", (codes, text) => expect(hotkeyText(codes)).toBe(text));
});

describe("character keys", () => {
  it.each([
    ["a", 30, false],
    ["A", 30, true],
    ["7", 8, false],
    ["c", 46, false],
    ["C", 46, true],
    ["m", 50, false],
    ["p", 25, false],
    [" ", 57, false],
    ["`", 41, false],
    ["\\", 43, false],
    ["/", 53, false],
    ["~", 41, true],
    ["!", 2, true],
    [")", 11, true],
    ["?", 53, true],
    ['"', 40, true],
    ["|", 43, true],
    ["_", 12, true],
  ])("types %j with key %i, Shift %s", (char, code, shift) => {
    expect(keyForCharacter(char)).toEqual({ code, shift });
  });

  it.each(["é", "\n", "\t", "\r", "ß", "€", "😀", "\u212a", "ab", ""])("has no key for %j", (char) => {
    expect(keyForCharacter(char)).toBeNull();
  });
});
