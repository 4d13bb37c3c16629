import "@fontsource-variable/inter";
import "@fontsource-variable/inter-tight";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { sendFirstRequests } from "./api/firstRequests";

// Ask before the first render: the answers travel while React builds the page. Failures are
// reported by the stores that take them.
sendFirstRequests();

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
