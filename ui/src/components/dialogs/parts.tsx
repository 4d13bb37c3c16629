import { useState, type ReactNode } from "react";
import { ChevronIcon } from "../canvas/icons";

export function FormGroup({ id, label, children }: { id?: string; label: string; children: ReactNode }) {
  return (
    <div className="form-group">
      {id ? <label htmlFor={id}>{label}</label> : <span className="form-group-label">{label}</span>}
      {children}
    </div>
  );
}

export function InfoRow({ label, value, mono = false }: { label: string; value: ReactNode; mono?: boolean }) {
  return (
    <div className="info-row">
      <span className="info-label">{label}</span>
      <span className={mono ? "info-value mono" : "info-value"}>{value}</span>
    </div>
  );
}

export function CheckboxRow({
  label,
  checked,
  disabled,
  onChange,
}: {
  label: string;
  checked: boolean;
  disabled?: boolean;
  onChange(on: boolean): void;
}) {
  return (
    <label className="checkbox-row">
      <input
        type="checkbox"
        checked={checked}
        disabled={disabled}
        onChange={(event) => onChange(event.currentTarget.checked)}
      />
      <span>{label}</span>
    </label>
  );
}

export function Section({ label, className, children }: { label: string; className: string; children: ReactNode }) {
  const Tag = className === "modal-section" ? "section" : "div";
  return (
    <Tag className={className}>
      <div className="advanced-section-label">{label}</div>
      {children}
    </Tag>
  );
}

// Closed whenever its dialog opens: the state lives only as long as the dialog.
export function Advanced({ children }: { children: ReactNode }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button
        type="button"
        className={open ? "advanced-toggle open" : "advanced-toggle"}
        aria-expanded={open}
        onClick={() => setOpen((on) => !on)}
      >
        <ChevronIcon size={12} />
        Advanced
      </button>
      {open && <div className="advanced-panel">{children}</div>}
    </>
  );
}

export function SearchingBox({ text }: { text: string }) {
  return (
    <div className="placeholder-box">
      <svg className="spin-slow" width={16} height={16} viewBox="0 0 24 24" fill="none" stroke="currentColor"
        strokeWidth={2} strokeLinecap="round" aria-hidden="true" focusable="false">
        <path d="M12 3a9 9 0 1 1-9 9" />
      </svg>
      <span>{text}</span>
    </div>
  );
}

// Closing a dialog's fields commits their drafts; after "Remove" there is nothing left to update.
export function useRemoved() {
  const [state] = useState(() => ({ removed: false }));
  return state;
}

// Every dialog's footer: its own buttons, then "Done".
export function DialogFooter({ onDone, children }: { onDone(): void; children?: ReactNode }) {
  return (
    <div className="modal-footer-row">
      {children}
      <button type="button" className="modal-done-btn" onClick={onDone}>
        Done
      </button>
    </div>
  );
}
