// Fixed fake data for the canvas's browser tests, screenshots and benchmarks, in Chromium and in
// the real window (fake_relay.mjs). A scene is the fake back end's options and the streams its
// receivers hear.

// Receivers of the fake hear the given streams (the fake itself reports none): receiver id to a
// list of inbound streams.
export function hearing(fake, inbound) {
  return async (command, args) => {
    const answer = await fake.invoke(command, args);
    if ((command === "get_stream_info" || command === "sync_stream_configs") && answer) {
      for (const receiver of answer.receivers) {
        const streams = receiver.running ? (inbound[receiver.id] ?? []) : [];
        receiver.inbound_streams = streams;
        receiver.inbound_sessions = streams.length;
        receiver.latency_ms = streams.length ? 35 : 0;
      }
    }
    return answer;
  };
}

// `n` devices, each announcing two receivers.
export function manyDevices(fake$, n) {
  return Array.from({ length: n }, (_, i) =>
    fake$.remoteDevice(`host-${String(i).padStart(2, "0")}`, `10.0.${Math.floor(i / 200)}.${(i % 200) + 10}`, {
      receivers: [
        { id: `rx-${i}`, label: "Living room" },
        { id: `rx-${i}-b`, label: "Desk" },
      ],
    }),
  );
}

export const loft = (fake$) =>
  fake$.remoteDevice("loft", "10.0.0.6", { receivers: [{ id: "rx-loft", label: "Living room" }, { id: "rx-2", label: "Desk" }] });

const NOTHING_STORED = { senders: [], receivers: [], canvas_layout: {} };

// Two devices with streams running both ways.
export function streamsScene(fake$) {
  const sender = fake$.senderConfig({ id: "tx-a", label: "Kitchen", target_hostname: "loft", target_ip: "10.0.0.6", target_endpoint_id: "rx-loft" });
  const receiver = fake$.receiverConfig({ id: "rx-a", label: "Speakers", output_device_id: "output:Speakers" });
  return {
    options: {
      settings: { senders: [sender], receivers: [receiver], canvas_layout: {} },
      running: { senders: [sender], receivers: [receiver] },
      thisDevice: fake$.remoteDevice("desk", "10.0.0.5"),
      networkDevices: [loft(fake$), fake$.remoteDevice("den", "10.0.0.7", { input: null, receivers: [] })],
    },
    inbound: { "rx-a": [{ peer_ip: "10.0.0.7", sender_id: "tx-den", sender_label: "Den mic" }] },
  };
}

// The sending machine of two: one sender streaming to the other machine's receiver, one active
// edge.
export function oneStreamScene(fake$) {
  const sender = fake$.senderConfig({ id: "tx-a", label: "Kitchen", target_hostname: "loft", target_ip: "10.0.0.6", target_endpoint_id: "rx-loft" });
  return {
    options: {
      settings: { senders: [sender], receivers: [], canvas_layout: {} },
      running: { senders: [sender], receivers: [] },
      thisDevice: fake$.remoteDevice("desk", "10.0.0.5"),
      networkDevices: [loft(fake$)],
    },
    inbound: {},
  };
}

// 64 devices with two rows each, 8 senders aimed at them and 8 receivers hearing others: 16
// streams and 16 active edges.
export function benchScene(fake$) {
  const devices = manyDevices(fake$, 64);
  const senders = devices.slice(0, 8).map((d, i) =>
    fake$.senderConfig({ id: `tx-${i}`, label: `Sender ${i}`, target_hostname: d.hostname, target_ip: d.ip, target_endpoint_id: `rx-${i}` }),
  );
  const receivers = Array.from({ length: 8 }, (_, i) => fake$.receiverConfig({ id: `rx-own-${i}`, label: `Receiver ${i}` }));
  return {
    options: { settings: { senders, receivers, canvas_layout: {} }, running: { senders, receivers }, networkDevices: devices },
    inbound: Object.fromEntries(
      receivers.map((r, i) => [r.id, [{ peer_ip: devices[8 + i].ip, sender_id: `tx-remote-${i}`, sender_label: "Mic" }]]),
    ),
  };
}

// The screenshots' scenes, by name.
export const SCENES = {
  empty: () => ({ options: { settings: NOTHING_STORED }, inbound: {} }),
  streams: streamsScene,
  "one-stream": oneStreamScene,
  many: (fake$) => ({ options: { settings: NOTHING_STORED, networkDevices: manyDevices(fake$, 64) }, inbound: {} }),
  bench: benchScene,
};
