// Keys and mouse buttons travel between the page, the back end and the machines as Linux evdev
// codes. This is the page's side of that vocabulary: browser key identifiers to codes, display
// names, the order and text form of hotkeys, and the US-layout key of a typed character.

export const KEY_CODE = {
  ESC: 1,
  BACKSPACE: 14,
  TAB: 15,
  ENTER: 28,
  LEFTCTRL: 29,
  LEFTSHIFT: 42,
  LEFTALT: 56,
  UP: 103,
  LEFT: 105,
  RIGHT: 106,
  DOWN: 108,
  DELETE: 111,
  LEFTMETA: 125,
} as const;

export const BUTTON_CODE = {
  LEFT: 272,
  RIGHT: 273,
  MIDDLE: 274,
} as const;

export const MODIFIER_CODES: readonly number[] = [29, 97, 42, 54, 56, 100, 125, 126];

export const HOTKEY_ORDER: readonly number[] = [29, 97, 56, 100, 42, 54, 125, 126];

export const KEYBOARD_ROWS: readonly { chars: string; first: number }[] = [
  { chars: "1234567890", first: 2 },
  { chars: "qwertyuiop", first: 16 },
  { chars: "asdfghjkl", first: 30 },
  { chars: "zxcvbnm", first: 44 },
];

export const PUNCTUATION_KEYS: ReadonlyMap<string, number> = new Map([
  ["-", 12],
  ["=", 13],
  ["[", 26],
  ["]", 27],
  [";", 39],
  ["'", 40],
  ["`", 41],
  ["\\", 43],
  [",", 51],
  [".", 52],
  ["/", 53],
  [" ", 57],
]);

export const SHIFTED_CHARACTERS: ReadonlyMap<string, string> = new Map([
  ["!", "1"],
  ["@", "2"],
  ["#", "3"],
  ["$", "4"],
  ["%", "5"],
  ["^", "6"],
  ["&", "7"],
  ["*", "8"],
  ["(", "9"],
  [")", "0"],
  ["_", "-"],
  ["+", "="],
  ["{", "["],
  ["}", "]"],
  [":", ";"],
  ['"', "'"],
  ["~", "`"],
  ["|", "\\"],
  ["<", ","],
  [">", "."],
  ["?", "/"],
]);

const NAMED_EVENT_CODES: readonly [string, number][] = [
  ["Escape", 1],
  ["Minus", 12],
  ["Equal", 13],
  ["Backspace", 14],
  ["Tab", 15],
  ["BracketLeft", 26],
  ["BracketRight", 27],
  ["Enter", 28],
  ["ControlLeft", 29],
  ["Semicolon", 39],
  ["Quote", 40],
  ["Backquote", 41],
  ["ShiftLeft", 42],
  ["Backslash", 43],
  ["Comma", 51],
  ["Period", 52],
  ["Slash", 53],
  ["ShiftRight", 54],
  ["NumpadMultiply", 55],
  ["AltLeft", 56],
  ["Space", 57],
  ["CapsLock", 58],
  ["NumLock", 69],
  ["ScrollLock", 70],
  ["Numpad7", 71],
  ["Numpad8", 72],
  ["Numpad9", 73],
  ["NumpadSubtract", 74],
  ["Numpad4", 75],
  ["Numpad5", 76],
  ["Numpad6", 77],
  ["NumpadAdd", 78],
  ["Numpad1", 79],
  ["Numpad2", 80],
  ["Numpad3", 81],
  ["Numpad0", 82],
  ["NumpadDecimal", 83],
  ["IntlBackslash", 86],
  ["F11", 87],
  ["F12", 88],
  ["IntlRo", 89],
  ["NumpadEnter", 96],
  ["ControlRight", 97],
  ["NumpadDivide", 98],
  ["PrintScreen", 99],
  ["AltRight", 100],
  ["Home", 102],
  ["ArrowUp", 103],
  ["PageUp", 104],
  ["ArrowLeft", 105],
  ["ArrowRight", 106],
  ["End", 107],
  ["ArrowDown", 108],
  ["PageDown", 109],
  ["Insert", 110],
  ["Delete", 111],
  ["Pause", 119],
  ["MetaLeft", 125],
  ["OSLeft", 125],
  ["MetaRight", 126],
  ["OSRight", 126],
  ["ContextMenu", 127],
];

const NAMED_KEYS: readonly [number, string][] = [
  [1, "Esc"],
  [12, "-"],
  [13, "="],
  [14, "Backspace"],
  [15, "Tab"],
  [26, "["],
  [27, "]"],
  [28, "Enter"],
  [29, "Ctrl"],
  [39, ";"],
  [40, "'"],
  [41, "`"],
  [42, "Shift"],
  [43, "\\"],
  [51, ","],
  [52, "."],
  [53, "/"],
  [54, "Right Shift"],
  [56, "Alt"],
  [57, "Space"],
  [58, "Caps Lock"],
  [97, "Right Ctrl"],
  [100, "AltGr"],
  [102, "Home"],
  [103, "↑"],
  [104, "Page Up"],
  [105, "←"],
  [106, "→"],
  [107, "End"],
  [108, "↓"],
  [109, "Page Down"],
  [110, "Insert"],
  [111, "Delete"],
  [119, "Pause"],
  [125, "Super"],
  [126, "Right Super"],
  [127, "Menu"],
];

const FUNCTION_KEY_CODES: readonly number[] = [59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88];
// Codes of the keypad digits 0 to 9.
const KEYPAD_DIGIT_CODES: readonly number[] = [82, 79, 80, 81, 75, 76, 77, 71, 72, 73];

function buildEventCodeKeys(): Map<string, number> {
  const table = new Map<string, number>();
  for (const row of KEYBOARD_ROWS) {
    [...row.chars].forEach((char, i) => {
      const name = /\d/.test(char) ? `Digit${char}` : `Key${char.toUpperCase()}`;
      table.set(name, row.first + i);
    });
  }
  for (let n = 1; n <= 10; n++) table.set(`F${n}`, 58 + n);
  for (const [code, evdev] of NAMED_EVENT_CODES) table.set(code, evdev);
  return table;
}

function buildKeyNames(): Map<number, string> {
  const names = new Map<number, string>(NAMED_KEYS);
  for (const row of KEYBOARD_ROWS) {
    [...row.chars].forEach((char, i) => names.set(row.first + i, char.toUpperCase()));
  }
  FUNCTION_KEY_CODES.forEach((code, i) => names.set(code, `F${i + 1}`));
  KEYPAD_DIGIT_CODES.forEach((code, digit) => names.set(code, `Num ${digit}`));
  return names;
}

// Keyed by the `code` of a keyboard event; a Map, so page-supplied text never reaches a prototype.
export const EVENT_CODE_KEYS: ReadonlyMap<string, number> = buildEventCodeKeys();
export const KEY_NAMES: ReadonlyMap<number, string> = buildKeyNames();

export function keyCodeFromEventCode(code: string): number | null {
  return EVENT_CODE_KEYS.get(code) ?? null;
}

export function keyName(code: number): string {
  return KEY_NAMES.get(code) ?? `Key ${code}`;
}

export function isModifierCode(code: number): boolean {
  return MODIFIER_CODES.includes(code);
}

function hotkeyPosition(code: number): number {
  const position = HOTKEY_ORDER.indexOf(code);
  return position < 0 ? 100 : position;
}

export function sortHotkey(codes: readonly number[]): number[] {
  return [...new Set(codes)].sort((a, b) => hotkeyPosition(a) - hotkeyPosition(b) || a - b);
}

export function hotkeyText(codes: readonly number[]): string {
  if (codes.length === 0) return "None";
  return sortHotkey(codes).map(keyName).join(" + ");
}

export interface CharacterKey {
  code: number;
  shift: boolean;
}

function rowKey(char: string): number | null {
  for (const row of KEYBOARD_ROWS) {
    const i = row.chars.indexOf(char);
    if (i >= 0) return row.first + i;
  }
  return null;
}

// The key and Shift state that type one character on a US layout; none for anything else.
export function keyForCharacter(char: string): CharacterKey | null {
  // Every key of the tables types printable ASCII; this also keeps out characters whose lower
  // case is ASCII (the Kelvin sign lowers to "k").
  if (!/^[\x20-\x7e]$/.test(char)) return null;
  const lower = char.toLowerCase();
  const fromRow = rowKey(lower);
  if (fromRow !== null) return { code: fromRow, shift: lower !== char };
  const punctuation = PUNCTUATION_KEYS.get(char);
  if (punctuation !== undefined) return { code: punctuation, shift: false };
  const base = SHIFTED_CHARACTERS.get(char);
  if (base !== undefined) {
    const code = rowKey(base) ?? PUNCTUATION_KEYS.get(base);
    if (code !== undefined) return { code, shift: true };
  }
  return null;
}
