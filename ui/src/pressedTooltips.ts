// The window shows the title of what lies under the resting pointer as a tooltip, and shows it
// again when the page changes under a pointer that has not moved, as a press usually makes it
// do: the tooltip of a button then sits over what the press brought up. So a press takes the
// titles of the pressed element and of those around it, and gives them back once the pointer
// really moves off it.
export function hidePressedTooltips(doc: Document): () => void {
  const taken = new Map<Element, string>();
  let pressed: Element | null = null;
  let pressedAt: { x: number; y: number } | null = null;

  // The page may set a title again while it is taken (a hint that changes with the press).
  const observer = typeof MutationObserver === "undefined" ? null : new MutationObserver((records) => {
    for (const record of records) {
      const element = record.target as Element;
      const title = element.getAttribute("title");
      if (title === null || !taken.has(element)) continue;
      taken.set(element, title);
      element.removeAttribute("title");
    }
  });

  const giveBack = () => {
    observer?.disconnect();
    for (const [element, title] of taken) if (!element.hasAttribute("title")) element.setAttribute("title", title);
    taken.clear();
    pressed = null;
    pressedAt = null;
  };

  const onDown = (event: PointerEvent) => {
    giveBack();
    let element = event.target instanceof Element ? event.target : null;
    for (; element; element = element.parentElement) {
      const title = element.getAttribute("title");
      if (title === null) continue;
      pressed ??= element;
      taken.set(element, title);
      element.removeAttribute("title");
      observer?.observe(element, { attributes: true, attributeFilter: ["title"] });
    }
    if (pressed) pressedAt = { x: event.clientX, y: event.clientY };
  };

  // Engines repeat the last pointer position after the page changes under it: only a move to
  // another position counts.
  const onMove = (event: PointerEvent) => {
    if (!pressed || !pressedAt) return;
    if (event.clientX === pressedAt.x && event.clientY === pressedAt.y) return;
    const target = event.target instanceof Node ? event.target : null;
    if (pressed.isConnected && target && pressed.contains(target)) return;
    giveBack();
  };

  doc.addEventListener("pointerdown", onDown, true);
  doc.addEventListener("pointermove", onMove, true);
  return () => {
    doc.removeEventListener("pointerdown", onDown, true);
    doc.removeEventListener("pointermove", onMove, true);
    giveBack();
  };
}
