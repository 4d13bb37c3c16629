import type { ReactNode } from "react";
import "../../dialogs.css";
import { Dialog } from "../Dialog";
import { DialogFooter } from "./parts";
import { PRIVACY_POLICY_TEXT } from "./privacyPolicyText";

// Double asterisks around the shortest span mark strong type; nothing else is recognised.
export function inlineMarkup(text: string): ReactNode[] {
  const parts: ReactNode[] = [];
  const pattern = /\*\*(.+?)\*\*/gs;
  let at = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > at) parts.push(text.slice(at, match.index));
    parts.push(<strong key={match.index}>{match[1]}</strong>);
    at = match.index + match[0].length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts;
}

export function policyBlocks(text: string): string[] {
  return text.trim().split(/\r?\n\s*\n/);
}

export function PrivacyPolicyDialog({ onClose, text = PRIVACY_POLICY_TEXT }: { onClose(): void; text?: string }) {
  const [first, ...rest] = policyBlocks(text);
  const title = first.replace(/^#\s*/, "");
  return (
    <Dialog
      open
      title={title}
      onClose={onClose}
      footer={<DialogFooter onDone={onClose} />}
    >
      <div className="policy-text">
        {rest.map((block, at) => {
          if (block.startsWith("## ")) return <h3 key={at}>{block.slice(3)}</h3>;
          if (block.startsWith("- ")) {
            return (
              <ul key={at}>
                {block.split(/\r?\n(?=- )/).map((item, n) => (
                  <li key={n}>{inlineMarkup(item.slice(2))}</li>
                ))}
              </ul>
            );
          }
          return <p key={at}>{inlineMarkup(block)}</p>;
        })}
      </div>
    </Dialog>
  );
}
