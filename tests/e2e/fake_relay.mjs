// The page's fake back end holding one scene of canvas_scenes.mjs, answering the shell host's
// commands on a Unix socket (VENDARO_SHELL_HOST_RELAY): the real window on fixed data. One line
// {command, args} in, one line {ok, body} out, per connection.
//   node tests/e2e/fake_relay.mjs <socket> <scene>
import { createServer } from "node:net";
import { pathToFileURL } from "node:url";
import { SCENES, hearing } from "./canvas_scenes.mjs";
import { loadFake } from "./harness.mjs";

export function serveFake(socketPath, invoke) {
  const server = createServer((conn) => {
    let text = "";
    conn.setEncoding("utf8");
    conn.on("data", (chunk) => {
      text += chunk;
      const end = text.indexOf("\n");
      if (end < 0) return;
      const answer = (ok, body) => conn.end(JSON.stringify({ ok, body }) + "\n");
      try {
        const { command, args } = JSON.parse(text.slice(0, end));
        invoke(command, args ?? {}).then(
          (value) => answer(true, JSON.stringify(value ?? null)),
          (error) => answer(false, String(error)),
        );
      } catch (error) {
        answer(false, String(error));
      }
    });
    conn.on("error", () => {});
  });
  return new Promise((ready) => server.listen(socketPath, () => ready(server)));
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [socketPath, name] = process.argv.slice(2);
  const fake$ = await loadFake();
  const scene = SCENES[name]?.(fake$);
  if (!scene) {
    console.error(`no scene ${name}`);
    process.exit(2);
  }
  await serveFake(socketPath, hearing(new fake$.FakeBackend(scene.options), scene.inbound));
  console.log(`serving ${name} on ${socketPath}`);
}
