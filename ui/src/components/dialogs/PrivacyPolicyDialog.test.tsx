import { cleanup, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { PrivacyPolicyDialog, policyBlocks } from "./PrivacyPolicyDialog";
import { PRIVACY_POLICY_TEXT } from "./privacyPolicyText";

afterEach(cleanup);

const body = () => document.querySelector(".policy-text")!;

describe("privacy notice layout", () => {
  it("carries 17 blocks with CR LF line ends", () => {
    expect(policyBlocks(PRIVACY_POLICY_TEXT)).toHaveLength(17);
    expect(PRIVACY_POLICY_TEXT.replace(/\r\n/g, "")).not.toMatch(/[\r\n]/);
  });

  it("lays out headings, lists, paragraphs and bold spans from its own subset only", () => {
    const text = [
      "#  Notice",
      "A **first** and **second** bold, *not this*.",
      "# Not a heading",
      "## Heading",
      "- **Lead.** one\r\n  still one\r\n- two",
      "-no list",
    ].join("\r\n \t\r\n");
    render(<PrivacyPolicyDialog onClose={() => {}} text={text} />);
    expect(screen.getByRole("heading", { level: 2 }).textContent).toBe("Notice");
    expect([...body().children].map((e) => e.tagName)).toEqual(["P", "P", "H3", "UL", "P"]);
    const first = body().children[0];
    expect([...first.querySelectorAll("strong")].map((s) => s.textContent)).toEqual(["first", "second"]);
    expect(first.textContent).toBe("A first and second bold, *not this*.");
    expect(body().children[1].textContent).toBe("# Not a heading");
    expect([...body().querySelectorAll("li")].map((li) => li.textContent)).toEqual(["Lead. one\r\n  still one", "two"]);
    expect(screen.getByRole("button", { name: "Done" }).className).toBe("modal-done-btn");
  });
});
