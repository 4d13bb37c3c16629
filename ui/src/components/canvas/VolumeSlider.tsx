import { useEffect, useRef, useState } from "react";
import { SpeakerIcon } from "./icons";

export interface VolumeSliderProps {
  label: string;
  value: number;
  onPreview(volume: number): void;
  onCommit(volume: number): void;
}

// A slider's draft: shown while it moves and committed once on release when it differs from the
// value the move began at. The polls bring back what each step previewed, so by the release
// `value` may already equal the draft. A poll that brings another value drops the draft, unless
// the user is moving the slider.
export function useSliderDraft(value: number, onCommit: (next: number) => void) {
  const [draft, setDraft] = useState<number | null>(null);
  // The value when the move began; none while the slider rests.
  const startValue = useRef<number | null>(null);
  const latest = useRef({ draft, onCommit });
  latest.current = { draft, onCommit };
  const valueNow = useRef(value);
  valueNow.current = value;

  useEffect(() => {
    if (startValue.current === null) setDraft(null);
  }, [value]);

  const finish = () => {
    const began = startValue.current;
    if (began === null) return;
    startValue.current = null;
    const { draft: shown, onCommit: commit } = latest.current;
    if (shown !== null && shown !== began) commit(shown);
  };
  const move = (next: number) => {
    if (startValue.current === null) startValue.current = latest.current.draft ?? valueNow.current;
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
