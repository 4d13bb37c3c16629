import "@fontsource-variable/inter";
import "@fontsource-variable/inter-tight";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { FIRST_ANSWERS_WAIT_MS, firstRequestsEnded, sendFirstRequests } from "./api/firstRequests";

// The back end answers these within milliseconds: the first frame shows what they answered,
// rather than an empty canvas that the answers redraw a moment later. Failures are reported by
// the stores that take them.
sendFirstRequests();

// The fonts are fetched now rather than when the first frame lays the text out, which in a
// window that is not yet shown is only once it is.
for (const family of ["Inter Variable", "Inter Tight Variable"])
  document.fonts?.load(`1em "${family}"`).catch(() => undefined);

void firstRequestsEnded(FIRST_ANSWERS_WAIT_MS).then(() =>
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  ),
);
