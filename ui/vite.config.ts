import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The build output is embedded into the program as exactly one document, one script, one style
// sheet and the fonts: no public folder, no inlined assets, no extra chunks.
export default defineConfig({
  plugins: [react()],
  publicDir: false,
  clearScreen: false,
  server: { port: 1420, strictPort: true, host: "127.0.0.1" },
  build: {
    outDir: "dist",
    emptyOutDir: true,
    target: "es2021",
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: { inlineDynamicImports: true },
    },
  },
  test: {
    environment: "jsdom",
    include: ["src/**/*.test.ts", "src/**/*.test.tsx"],
    // Tests render whole dialogs in jsdom: on a busy machine, and more so on Node 18, one can
    // take longer than the default of 5 s.
    testTimeout: 60_000,
  },
});
