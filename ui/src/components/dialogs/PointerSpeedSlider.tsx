import { useSliderDraft } from "../canvas/VolumeSlider";

export interface PointerSpeedSliderProps {
  value: number;
  onCommit(speed: number): void;
}

// Nothing is sent while the slider moves: the speed is committed once on release.
export function PointerSpeedSlider({ value, onCommit }: PointerSpeedSliderProps) {
  const slider = useSliderDraft(value, onCommit);
  const text = `${slider.shown.toFixed(2)}×`;

  return (
    <div className="volume-row">
      <input
        type="range"
        min={0.25}
        max={3}
        step={0.05}
        value={slider.shown}
        aria-label="Pointer speed"
        aria-valuetext={text}
        // Steps of 0.05 read back as 1.1500000000000001 and the like.
        onChange={(event) => slider.move(Math.round(Number(event.currentTarget.value) * 100) / 100)}
        {...slider.release}
      />
      <span className="volume-value">{text}</span>
    </div>
  );
}
