import { createContext, useContext, useEffect, useId, useRef, type MouseEvent, type ReactNode } from "react";

// Tokens of the dialogs open now, in the order they opened: only the last reacts to Escape.
const openDialogs: symbol[] = [];

const TABBABLE = "button, input, select, textarea, a[href], [tabindex]:not([tabindex='-1'])";

// Tab and Shift+Tab cycle through the box's own controls: the page behind stays out of reach.
function keepTabInside(box: HTMLElement, event: KeyboardEvent) {
  const stops = [...box.querySelectorAll<HTMLElement>(TABBABLE)].filter(
    (el) => !(el as HTMLButtonElement).disabled && el.tabIndex >= 0 && el.getClientRects().length > 0,
  );
  if (stops.length === 0) {
    event.preventDefault();
    box.focus();
    return;
  }
  const first = stops[0];
  const last = stops[stops.length - 1];
  const at = document.activeElement;
  const inside = at instanceof Node && box.contains(at) && at !== box;
  if (event.shiftKey && (!inside || at === first)) {
    event.preventDefault();
    last.focus();
  } else if (!event.shiftKey && (!inside || at === last)) {
    event.preventDefault();
    first.focus();
  }
}

// Where the focus goes when a dialog closes and the element it came from is gone (its node left
// the canvas, or it opened from a menu that closed).
export const DialogFocusFallback = createContext<(() => HTMLElement | null) | null>(null);

export interface DialogProps {
  open: boolean;
  title: string;
  onClose(): void;
  children?: ReactNode;
  footer?: ReactNode;
}

export function Dialog({ open, title, onClose, children, footer }: DialogProps) {
  const titleId = useId();
  const box = useRef<HTMLDivElement>(null);
  const close = useRef(onClose);
  close.current = onClose;
  const fallbackContext = useContext(DialogFocusFallback);
  const fallback = useRef(fallbackContext);
  fallback.current = fallbackContext;
  // A click closes only when it both began and ended on the backdrop, so a press in a field
  // released beside the box keeps the dialog.
  const pressedOnBackdrop = useRef(false);
  const releasedOnBackdrop = useRef(false);

  useEffect(() => {
    if (!open) return;
    const token = Symbol("dialog");
    openDialogs.push(token);
    const active = document.activeElement;
    const opener = active instanceof HTMLElement && active !== document.body ? active : null;
    box.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (openDialogs[openDialogs.length - 1] !== token) return;
      if (event.key === "Escape") close.current();
      // WebKitGTK names Shift+Tab's key (ISO_Left_Tab) "Unidentified"; its code stays "Tab".
      else if ((event.key === "Tab" || event.code === "Tab") && box.current) keepTabInside(box.current, event);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      const at = openDialogs.indexOf(token);
      if (at >= 0) openDialogs.splice(at, 1);
      if (opener?.isConnected) opener.focus();
      // The opener may leave in the render that follows this one (its node goes with the
      // dialog's subject): look again once that has run.
      queueMicrotask(() => {
        const at = document.activeElement;
        if (opener?.isConnected || (at !== null && at !== document.body)) return;
        fallback.current?.()?.focus();
      });
    };
  }, [open]);

  if (!open) return null;

  const onBackdropDown = (event: MouseEvent) => {
    pressedOnBackdrop.current = event.target === event.currentTarget;
  };
  const onBackdropUp = (event: MouseEvent) => {
    releasedOnBackdrop.current = event.target === event.currentTarget;
  };
  const onBackdropClick = (event: MouseEvent) => {
    const both = pressedOnBackdrop.current && releasedOnBackdrop.current && event.target === event.currentTarget;
    pressedOnBackdrop.current = false;
    releasedOnBackdrop.current = false;
    if (both) close.current();
  };

  return (
    <div
      className="modal-backdrop"
      role="presentation"
      onMouseDown={onBackdropDown}
      onMouseUp={onBackdropUp}
      onClick={onBackdropClick}
    >
      <div
        className="modal-dialog"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        ref={box}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="modal-header">
          <h2 id={titleId}>{title}</h2>
          <button type="button" className="modal-close" onClick={() => close.current()}>
            Close
          </button>
        </div>
        <div className="modal-body">{children}</div>
        {footer !== undefined && <div className="modal-footer">{footer}</div>}
      </div>
    </div>
  );
}
