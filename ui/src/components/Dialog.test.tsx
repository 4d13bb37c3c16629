import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { Dialog } from "./Dialog";
import { ErrorToast } from "./ErrorToast";

afterEach(cleanup);

// Two dialogs, the second opened over the first, each from its own button.
function Stack({ onToastDismiss = () => {} }: { onToastDismiss?: () => void }) {
  const [outer, setOuter] = useState(false);
  const [inner, setInner] = useState(false);
  return (
    <>
      <button onClick={() => setOuter(true)}>open outer</button>
      {outer && (
        <Dialog open title="Outer" onClose={() => setOuter(false)} footer={<div className="modal-footer-row" />}>
          <input aria-label="field" />
          <button onClick={() => setInner(true)}>open inner</button>
        </Dialog>
      )}
      {inner && (
        <Dialog open title="Inner" onClose={() => setInner(false)}>
          <p>inner body</p>
        </Dialog>
      )}
      <ErrorToast message="Failed to write settings: disk full" onDismiss={onToastDismiss} />
    </>
  );
}

const dialogs = () => screen.queryAllByRole("dialog").map((d) => d.getAttribute("aria-labelledby") && d.querySelector("h2")?.textContent);

describe("Dialog", () => {
  it("Escape closes only the dialog opened last, and focus goes back to each opener", () => {
    render(<Stack />);
    const outerButton = screen.getByText("open outer");
    outerButton.focus();
    act(() => outerButton.click());
    expect(document.activeElement).toBe(screen.getByRole("dialog"));
    const innerButton = screen.getByText("open inner");
    innerButton.focus();
    act(() => innerButton.click());
    expect(dialogs()).toEqual(["Outer", "Inner"]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(dialogs()).toEqual(["Outer"]);
    expect(document.activeElement).toBe(screen.getByText("open inner"));
    fireEvent.keyDown(window, { key: "a" });
    expect(dialogs()).toEqual(["Outer"]);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(dialogs()).toEqual([]);
    expect(document.activeElement).toBe(outerButton);
  });

  it("is labelled by its title and draws nothing when not open", () => {
    const { rerender } = render(
      <Dialog open title="Sender" onClose={() => {}}>
        body
      </Dialog>,
    );
    const box = screen.getByRole("dialog");
    expect(box.getAttribute("aria-modal")).toBe("true");
    expect(document.getElementById(box.getAttribute("aria-labelledby")!)?.textContent).toBe("Sender");
    expect(box.tabIndex).toBe(-1);
    expect(box.querySelector(".modal-footer")).toBeNull();
    rerender(
      <Dialog open={false} title="Sender" onClose={() => {}}>
        body
      </Dialog>,
    );
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it.each([
    ["a click on the backdrop", "backdrop", "backdrop", true],
    ["a click inside the box", "box", "box", false],
    ["a press inside released on the backdrop", "box", "backdrop", false],
    ["a press on the backdrop released inside", "backdrop", "box", false],
  ])("%s closes: %s", (_name, down, up, closes) => {
    const onClose = vi.fn();
    render(
      <Dialog open title="T" onClose={onClose}>
        <input aria-label="field" />
      </Dialog>,
    );
    const backdrop = document.querySelector(".modal-backdrop")!;
    const field = screen.getByLabelText("field");
    const at = (where: string) => (where === "backdrop" ? backdrop : field);
    fireEvent.mouseDown(at(down));
    fireEvent.mouseUp(at(up));
    // A click goes to the nearest element both ends share.
    fireEvent.click(down === up ? at(down) : backdrop);
    expect(onClose).toHaveBeenCalledTimes(closes ? 1 : 0);
  });

  it.each([
    ["Tab", "Tab"],
    // WebKitGTK's Shift+Tab (ISO_Left_Tab)
    ["Unidentified", "Tab"],
  ])("takes Tab (key %s, code %s) from the page behind", (key, code) => {
    render(
      <Dialog open title="T" onClose={() => {}}>
        <button type="button">inside</button>
      </Dialog>,
    );
    expect(fireEvent.keyDown(window, { key, code, shiftKey: true })).toBe(false);
  });

  it("calls the close action given most recently, also from its Close button", () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<Dialog open title="T" onClose={first} />);
    rerender(<Dialog open title="T" onClose={second} />);
    fireEvent.keyDown(window, { key: "Escape" });
    act(() => screen.getByRole("button", { name: "Close" }).click());
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(2);
  });
});

describe("ErrorToast", () => {
  it("dismisses from its button without touching the dialog under it", () => {
    const dismissed = vi.fn();
    render(<Stack onToastDismiss={dismissed} />);
    act(() => screen.getByText("open outer").click());
    const toast = screen.getByRole("alert");
    expect(toast.className).toBe("toast error");
    expect(toast.querySelector("svg")?.getAttribute("aria-hidden")).toBe("true");
    const close = screen.getByRole("button", { name: "Dismiss" });
    expect(close.title).toBe("Dismiss");
    expect(close.textContent).toBe("×");
    fireEvent.mouseDown(close);
    act(() => close.click());
    expect(dismissed).toHaveBeenCalledTimes(1);
    expect(dialogs()).toEqual(["Outer"]);
  });
});
