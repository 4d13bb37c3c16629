import { AlertIcon } from "./icons";

// Stays until dismissed; a new error replaces the text in place.
export function ErrorToast({ message, onDismiss }: { message: string; onDismiss(): void }) {
  return (
    <div className="toast error" role="alert">
      <AlertIcon className="toast-icon" size={18} />
      <span className="toast-message">{message}</span>
      <button type="button" className="toast-close" title="Dismiss" aria-label="Dismiss" onClick={onDismiss}>
        ×
      </button>
    </div>
  );
}
