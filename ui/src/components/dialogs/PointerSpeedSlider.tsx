import { useEffect, useRef, useState } from "react";

export interface PointerSpeedSliderProps {
  value: number;
  onCommit(speed: number): void;
}

// Nothing is sent while the slider moves: the speed is committed once on release.
export function PointerSpeedSlider({ value, onCommit }: PointerSpeedSliderProps) {
  const [draft, setDraft] = useState<number | null>(null);
  const adjusting = useRef(false);
  const latest = useRef({ draft, value, onCommit });
  latest.current = { draft, value, onCommit };

  useEffect(() => {
    if (!adjusting.current) setDraft(null);
  }, [value]);

  const finish = () => {
    if (!adjusting.current) return;
    adjusting.current = false;
    const { draft: shown, value: current, onCommit: commit } = latest.current;
    if (shown !== null && shown !== current) commit(shown);
  };
  const text = `${(draft ?? value).toFixed(2)}×`;

  return (
    <div className="volume-row">
      <input
        type="range"
        min={0.25}
        max={3}
        step={0.05}
        value={draft ?? value}
        aria-label="Pointer speed"
        aria-valuetext={text}
        onChange={(event) => {
          adjusting.current = true;
          // Steps of 0.05 read back as 1.1500000000000001 and the like.
          setDraft(Math.round(Number(event.currentTarget.value) * 100) / 100);
        }}
        onPointerUp={finish}
        onKeyUp={finish}
        onBlur={finish}
      />
      <span className="volume-value">{text}</span>
    </div>
  );
}
