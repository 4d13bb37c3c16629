import { memo, useCallback, useEffect, useRef, useState } from "react";
import { BrandMark } from "./BrandMark";
import { errorText } from "./bridge";
import { DeviceCanvas } from "./components/DeviceCanvas";
import { ErrorToast } from "./components/ErrorToast";
import { PairingRequests } from "./components/dialogs/PairingRequestDialog";
import { PrivacyPolicyDialog } from "./components/dialogs/PrivacyPolicyDialog";
import { TrackpadOverlay } from "./components/trackpad/TrackpadOverlay";
import { useAudioDevices } from "./hooks/useAudioDevices";
import { useAutoStart } from "./hooks/useAutoStart";
import { useInputStatus } from "./hooks/useInputStatus";
import { useNetworkDevices } from "./hooks/useNetworkDevices";
import { usePlatformInfo } from "./hooks/usePlatformInfo";
import { useSettings } from "./hooks/useSettings";
import { useStreams } from "./hooks/useStreams";
import { useVirtualMic } from "./hooks/useVirtualMic";
import { hidePressedTooltips } from "./pressedTooltips";
import type { CanvasPosition, ReceiverConfig, SenderConfig } from "./types";

// A failed hand-over of the stored streams is tried again on this timer.
export const BOOTSTRAP_RETRY_MS = 2000;

// The canvas draws again only when what it shows or does changes, not at every render of the
// root (a settings read ending, the stored streams handed over), which right after the start
// would hold up the frames that show the first devices.
const Canvas = memo(DeviceCanvas);

export function App() {
  const platform = usePlatformInfo();
  const settings = useSettings();
  const virtualMic = useVirtualMic(platform);
  const { patch } = settings;
  const onConfigsChanged = useCallback(
    (senders: SenderConfig[], receivers: ReceiverConfig[]) => patch({ senders, receivers }),
    [patch],
  );
  const streams = useStreams(onConfigsChanged);
  const input = useInputStatus(streams.setError);
  const network = useNetworkDevices();
  const audio = useAudioDevices(streams.anySenderRunning, streams.anyReceiverRunning);

  useEffect(() => hidePressedTooltips(document), []);

  const bootstrap = useRef({ started: false, done: false });
  const [bootstrapped, setBootstrapped] = useState(false);
  const [bootstrapRetry, setBootstrapRetry] = useState(0);
  const retryTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  useEffect(() => () => clearTimeout(retryTimer.current), []);

  // The text of the hand-over's last failure until it succeeds; the toast tells of each distinct
  // failure once, not at every retry.
  const [bootstrapFailure, setBootstrapFailure] = useState<string | null>(null);
  const lastBootstrapFailure = useRef<string | null>(null);

  const { bootstrapFromSettings, markBootstrapped, refuseChanges, setError: setStreamError } = streams;
  const refusal = settings.stored ? bootstrapFailure : settings.readError;
  useEffect(() => refuseChanges(refusal), [refusal, refuseChanges]);
  const storedSenders = settings.settings.senders;
  const storedReceivers = settings.settings.receivers;
  useEffect(() => {
    // Only lists that a settings read brought may reach the back end.
    if (!settings.loaded || !settings.stored || !streams.ready) return;
    if (bootstrap.current.started || bootstrap.current.done) return;
    bootstrap.current.started = true;
    bootstrapFromSettings(storedSenders, storedReceivers).then(
      () => {
        bootstrap.current.done = true;
        markBootstrapped();
        setBootstrapFailure(null);
        setBootstrapped(true);
      },
      (failure) => {
        const text = errorText(failure);
        if (text !== lastBootstrapFailure.current) setStreamError(text);
        lastBootstrapFailure.current = text;
        setBootstrapFailure(text);
        bootstrap.current.started = false;
        retryTimer.current = setTimeout(() => setBootstrapRetry((n) => n + 1), BOOTSTRAP_RETRY_MS);
      },
    );
  }, [
    settings.loaded,
    settings.stored,
    streams.ready,
    storedSenders,
    storedReceivers,
    bootstrapRetry,
    bootstrapFromSettings,
    markBootstrapped,
    setStreamError,
  ]);

  useAutoStart({
    settingsLoaded: bootstrapped,
    senders: streams.senders,
    receivers: streams.receivers,
    networkDevices: network.latestDevices,
    inputDevicesReady: audio.inputDevicesReady,
    outputDevicesReady: audio.outputDevicesReady,
    beginSender: streams.beginSender,
    beginReceiver: streams.beginReceiver,
    onError: streams.setError,
  });

  const onLayoutChange = useCallback(
    (layout: Record<string, CanvasPosition>) => void patch({ canvas_layout: layout }),
    [patch],
  );

  const [privacyOpen, setPrivacyOpen] = useState(false);
  // The open trackpad request, with the target it was opened on.
  const [trackpad, setTrackpad] = useState<{ target: string | null } | null>(null);
  const openTrackpad = useCallback((target: string | null) => setTrackpad({ target }), []);
  const openPrivacyPolicy = useCallback(() => setPrivacyOpen(true), []);

  const error = streams.error || virtualMic.error || settings.error;
  const dismissError = () => {
    streams.setError(null);
    virtualMic.setError(null);
    settings.setError(null);
  };

  return (
    <main className="app">
      <header className="app-bar">
        <div className="logo">
          <BrandMark size={30} />
        </div>
        <h1>Vendaro</h1>
        <p className="tagline">Share audio, keyboard and mouse between devices</p>
      </header>

      <Canvas
        platform={platform}
        thisDevice={network.thisDevice}
        networkDevices={network.networkDevices}
        senders={streams.senders}
        receivers={streams.receivers}
        loadingIds={streams.loadingIds}
        inputDevices={audio.inputDevices}
        outputDevices={audio.outputDevices}
        input={input.status}
        inputBusy={input.busy}
        startOnBoot={settings.startOnBoot}
        layout={settings.settings.canvas_layout}
        onToggleSender={streams.toggleSender}
        onToggleReceiver={streams.toggleReceiver}
        onAddSender={streams.handleAddSender}
        onAddReceiver={streams.handleAddReceiver}
        onRemoveSender={streams.handleRemoveSender}
        onRemoveReceiver={streams.handleRemoveReceiver}
        onUpdateSender={streams.handleUpdateSender}
        onUpdateReceiver={streams.handleUpdateReceiver}
        onPreviewSenderVolume={streams.previewSenderVolume}
        onPreviewReceiverVolume={streams.previewReceiverVolume}
        onPatchInput={input.patchSettings}
        onSetActive={input.setActive}
        onReleaseControl={input.releaseControl}
        onForgetHost={input.forgetHost}
        onConfirmTarget={input.confirmTarget}
        onRetryInput={input.retryBackends}
        onOpenTrackpad={openTrackpad}
        onOpenPrivacyPolicy={openPrivacyPolicy}
        onStartOnBootChange={settings.setStartOnBootEnabled}
        onLayoutChange={onLayoutChange}
      />

      {trackpad && input.status && (
        <TrackpadOverlay
          status={input.status}
          initialTarget={trackpad.target}
          setActive={input.setActive}
          onClose={() => setTrackpad(null)}
        />
      )}
      {privacyOpen && <PrivacyPolicyDialog onClose={() => setPrivacyOpen(false)} />}
      <PairingRequests pending={input.status?.receiver.pending ?? []} onDecide={input.decidePairing} />
      {error && <ErrorToast message={error} onDismiss={dismissError} />}
    </main>
  );
}
