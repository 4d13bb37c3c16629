import { BrandMark } from "./BrandMark";
import { usePlatformInfo } from "./hooks/usePlatformInfo";
import { useSettings } from "./hooks/useSettings";

export function App() {
  const platform = usePlatformInfo();
  const settings = useSettings();

  return (
    <main className="app">
      <header className="app-bar">
        <div className="logo">
          <BrandMark />
        </div>
        <h1>Vendaro</h1>
        <p className="tagline">Share audio, keyboard and mouse between devices</p>
      </header>

      <section className="this-device">
        <dl className="platform-info" data-testid="platform-info">
          <dt>Platform</dt>
          <dd className="value-platform">{platform ? platform.platform : "…"}</dd>
          <dt>Desktop</dt>
          <dd>{platform ? (platform.is_desktop ? "yes" : "no") : "…"}</dd>
          <dt>Keyboard and mouse</dt>
          <dd>
            {platform
              ? [
                  platform.input_host && "control",
                  platform.input_capture && "capture",
                  platform.input_receive && "receive",
                ]
                  .filter(Boolean)
                  .join(", ") || "none"
              : "…"}
          </dd>
        </dl>

        {platform?.is_desktop !== false && (
          <label className="checkbox-row">
            <input
              type="checkbox"
              name="start-on-boot"
              checked={settings.startOnBoot}
              disabled={!settings.loaded}
              onChange={(event) => void settings.setStartOnBootEnabled(event.target.checked)}
            />
            <span>
              Start Vendaro when you log in
              <small className="hint">The window stays in the tray until you open it.</small>
            </span>
          </label>
        )}
      </section>

      {settings.error && (
        <div className="error-toast" role="alert">
          <span>{settings.error}</span>
          <button type="button" onClick={() => settings.setError(null)} aria-label="Dismiss">
            ×
          </button>
        </div>
      )}
    </main>
  );
}
