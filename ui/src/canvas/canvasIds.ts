// Node, handle and edge ids hold host names and stream ids from the LAN and the settings file, but
// the canvas library puts them into CSS selectors unescaped, where a `"` or `\` throws. The canvas
// therefore gets ids of letters, digits and "-" only; every other code point is written as
// "_{hex}_". The plain form stays the key of the saved layout.

const PLAIN = /^[A-Za-z0-9-]$/;

export function encodeCanvasId(raw: string): string {
  let out = "";
  for (const char of raw) out += PLAIN.test(char) ? char : `_${char.codePointAt(0)!.toString(16)}_`;
  return out;
}

// The plain id of an encoded one, or null for text that `encodeCanvasId` never makes.
export function decodeCanvasId(encoded: string): string | null {
  let out = "";
  let i = 0;
  while (i < encoded.length) {
    const char = encoded[i];
    if (char !== "_") {
      if (!PLAIN.test(char)) return null;
      out += char;
      i += 1;
      continue;
    }
    const end = encoded.indexOf("_", i + 1);
    const hex = end < 0 ? "" : encoded.slice(i + 1, end);
    if (!/^(0|[1-9a-f][0-9a-f]{0,5})$/.test(hex)) return null;
    const point = parseInt(hex, 16);
    if (point > 0x10ffff) return null;
    const decoded = String.fromCodePoint(point);
    if (PLAIN.test(decoded)) return null;
    out += decoded;
    i = end + 1;
  }
  return out;
}

export const RECEIVER_HANDLE_PREFIX = "rx:";
export const SENDER_HANDLE_PREFIX = "tx:";
export const DEVICE_NODE_PREFIX = "device:";

export function isDeviceNodeId(id: string): boolean {
  return id.startsWith(DEVICE_NODE_PREFIX);
}

// The receiver id named by an encoded receiver-row handle, or null for any other handle.
export function receiverIdFromHandle(encodedHandle: string | null | undefined): string | null {
  const handle = encodedHandle == null ? null : decodeCanvasId(encodedHandle);
  if (handle === null || !handle.startsWith(RECEIVER_HANDLE_PREFIX)) return null;
  return handle.slice(RECEIVER_HANDLE_PREFIX.length);
}
