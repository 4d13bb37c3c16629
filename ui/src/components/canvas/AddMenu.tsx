import { useEffect, useRef, useState, type Ref } from "react";
import { ChevronIcon, DownArrowIcon, PlusIcon, UpArrowIcon } from "./icons";

export interface AddMenuProps {
  onAddSender(): void;
  onAddReceiver(): void;
  buttonRef?: Ref<HTMLButtonElement>;
}

export function AddMenu({ onAddSender, onAddReceiver, buttonRef }: AddMenuProps) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!open) return;
    const onPointer = (event: PointerEvent) => {
      if (!box.current?.contains(event.target as globalThis.Node)) setOpen(false);
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === "Escape") setOpen(false);
    };
    document.addEventListener("pointerdown", onPointer, true);
    window.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("pointerdown", onPointer, true);
      window.removeEventListener("keydown", onKey);
    };
  }, [open]);

  // The menu closes before the chosen item runs.
  const choose = (run: () => void) => () => {
    setOpen(false);
    run();
  };

  return (
    <div className="add-menu" ref={box}>
      <button
        ref={buttonRef}
        type="button"
        className="canvas-tool"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((was) => !was)}
      >
        <PlusIcon size={15} />
        Add
        <ChevronIcon size={15} className={open ? "add-menu-chevron open" : "add-menu-chevron"} />
      </button>
      {open && (
        <div className="add-menu-list" role="menu">
          <button type="button" role="menuitem" className="add-menu-item" onClick={choose(onAddSender)}>
            <span className="add-menu-icon kind-sender">
              <UpArrowIcon size={15} />
            </span>
            <span className="add-menu-text">
              <strong>Audio sender</strong>
              <span>Send this device's audio to another device</span>
            </span>
          </button>
          <button type="button" role="menuitem" className="add-menu-item" onClick={choose(onAddReceiver)}>
            <span className="add-menu-icon kind-receiver">
              <DownArrowIcon size={15} />
            </span>
            <span className="add-menu-text">
              <strong>Audio receiver</strong>
              <span>Play audio sent from other devices</span>
            </span>
          </button>
        </div>
      )}
    </div>
  );
}
