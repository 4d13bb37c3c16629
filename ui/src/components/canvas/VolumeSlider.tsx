import { useEffect, useRef, useState } from "react";
import { SpeakerIcon } from "./icons";

export interface VolumeSliderProps {
  label: string;
  value: number;
  onPreview(volume: number): void;
  onCommit(volume: number): void;
}

// A volume from 0 to 1.5 shown as whole percentages: every step previews, release commits.
export function VolumeSlider({ label, value, onPreview, onCommit }: VolumeSliderProps) {
  const [draft, setDraft] = useState<number | null>(null);
  const adjusting = useRef(false);
  const latest = useRef({ draft, value, onCommit });
  latest.current = { draft, value, onCommit };

  // A poll that brings another value drops the draft, unless the user is moving the slider.
  useEffect(() => {
    if (!adjusting.current) setDraft(null);
  }, [value]);

  const percent = Math.round((draft ?? value) * 100);
  const finish = () => {
    if (!adjusting.current) return;
    adjusting.current = false;
    const { draft: shown, value: current, onCommit: commit } = latest.current;
    if (shown !== null && shown !== current) commit(shown);
  };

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
          adjusting.current = true;
          const volume = Number(event.currentTarget.value) / 100;
          setDraft(volume);
          onPreview(volume);
        }}
        onPointerUp={finish}
        onKeyUp={finish}
        onBlur={finish}
      />
      <span className="volume-value">{percent}%</span>
    </div>
  );
}
