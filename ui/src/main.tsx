import "@fontsource-variable/inter";
import "@fontsource-variable/inter-tight";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { App } from "./App";
import { loadPlatformInfo } from "./platform";

// Ask before the first render: the answer travels while React builds the page. Failures are
// reported by the component that shows the answer.
loadPlatformInfo().catch(() => {});

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
