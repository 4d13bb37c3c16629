// Started inside a network namespace: carries calls, one JSON line each on stdin, to the test host
// whose "<port> <token>" is in the info file, over that namespace's loopback, and writes each
// answer as one JSON line on stdout, with the call's id. Calls go one at a time, in the order
// they came, as the window's bridge hands them over: a button's press never overtakes its release.
import { existsSync, readFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [infoPath] = process.argv.slice(2);
while (!existsSync(infoPath)) await new Promise((r) => setTimeout(r, 50));
const [port, token] = readFileSync(infoPath, "utf8").trim().split(" ");

async function call(path, body) {
  const response = await fetch(`http://127.0.0.1:${port}${path}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(body ?? {}),
  });
  return { ok: response.status === 200, value: JSON.parse(await response.text()) };
}

for await (const line of createInterface({ input: process.stdin })) {
  const { id, path, body } = JSON.parse(line);
  const answer = await call(path, body).catch((error) => ({ ok: false, value: `relay: ${error}` }));
  process.stdout.write(JSON.stringify({ id, ...answer }) + "\n");
}
