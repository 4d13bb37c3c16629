import { useEffect, useRef, useState, type FocusEvent, type InputHTMLAttributes, type KeyboardEvent } from "react";

export interface DraftTextInputProps
  extends Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "onChange" | "defaultValue"> {
  value: string;
  onCommit(text: string): void;
}

// A text field whose typing stays a draft until Enter, leaving the field or the field going away.
export function DraftTextInput({ value, onCommit, onBlur, onKeyDown, ...rest }: DraftTextInputProps) {
  const [draft, setDraft] = useState<string | null>(null);
  const latest = useRef({ draft, value, onCommit });
  latest.current = { draft, value, onCommit };

  const commit = () => {
    const { draft: typed, value: current, onCommit: send } = latest.current;
    latest.current.draft = null;
    setDraft(null);
    if (typed !== null && typed !== current) send(typed);
  };
  const commitRef = useRef(commit);
  commitRef.current = commit;
  // Closing the dialog commits what was typed.
  useEffect(() => () => commitRef.current(), []);

  return (
    <input
      type="text"
      {...rest}
      value={draft ?? value}
      onChange={(event) => setDraft(event.currentTarget.value)}
      onBlur={(event: FocusEvent<HTMLInputElement>) => {
        commit();
        onBlur?.(event);
      }}
      onKeyDown={(event: KeyboardEvent<HTMLInputElement>) => {
        if (event.key === "Enter") commit();
        onKeyDown?.(event);
      }}
    />
  );
}
