import { NOTICE_ACTION_LABELS, type SetupNotice } from "../../input/notices";

export function InputNotice({ notice, onAction }: { notice: SetupNotice; onAction(): void }) {
  return (
    <div className={notice.blocking ? "input-notice blocking" : "input-notice"}>
      <span>{notice.message}</span>
      {notice.action && (
        <button type="button" className="set-default-btn" onClick={onAction}>
          {NOTICE_ACTION_LABELS[notice.action]}
        </button>
      )}
    </div>
  );
}
