import { useEffect, useRef, useState } from "react";
import { SpeakerIcon } from "./icons";

export interface VolumeSliderProps {
  label: string;
  value: number;
  onPreview(volume: number): void;
  onCommit(volume: number): void;
}

// A slider's draft: shown while it moves and committed once on release when it differs from
// `value`. A poll that brings another value drops the draft, unless the user is moving the slider.
export function useSliderDraft(value: number, onCommit: (next: number) => void) {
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
  const move = (next: number) => {
    adjusting.current = true;
    setDraft(next);
  };
  return { shown: draft ?? value, move, release: { onPointerUp: finish, onKeyUp: finish, onBlur: finish } };
}

// A volume from 0 to 1.5 shown as whole percentages: every step previews, release commits.
export function VolumeSlider({ label, value, onPreview, onCommit }: VolumeSliderProps) {
  const slider = useSliderDraft(value, onCommit);
  const percent = Math.round(slider.shown * 100);

  return (
    <div className="volume-row">
      <SpeakerIcon className={percent === 0 ? "volume-icon muted" : "volume-icon"} size={16} muted={percent === 0} />
      <input
        type="range"
        className="nodrag nopan"
        min={0}
        max={150}
        step={1}
        value={percent}
        aria-label={`${label} volume`}
        aria-valuetext={`${percent}%`}
        onChange={(event) => {
          const volume = Number(event.currentTarget.value) / 100;
          slider.move(volume);
          onPreview(volume);
        }}
        {...slider.release}
      />
      <span className="volume-value">{percent}%</span>
    </div>
  );
}
