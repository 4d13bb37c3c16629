// Fixed fake data for the canvas's browser tests, screenshots and benchmark.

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
