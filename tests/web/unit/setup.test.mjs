// The account setup's presets and the introduction's starting step.
import assert from "node:assert/strict";
import { test } from "node:test";

import { mailProviders, presetFields, presetFor } from "../../../dist/providers.js";
import { introductionSteps, startingStep } from "../../../dist/onboarding.js";

test("the presets come in the form's order and those with servers use 993 and 587", () => {
  assert.deepEqual(
    mailProviders.map((preset) => preset.key),
    ["custom", "mailbox", "gmail", "icloud", "outlook"],
  );
  assert.equal(mailProviders[0].label, "Anderer Anbieter · IMAP / SMTP");
  assert.equal(mailProviders[4].label, "Outlook / Microsoft 365");
  for (const preset of mailProviders) {
    const hosts = Boolean(preset.imapHost);
    assert.equal(Boolean(preset.smtpHost), hosts, preset.key);
    assert.equal(preset.imapPort, hosts ? 993 : null, preset.key);
    assert.equal(preset.smtpPort, hosts ? 587 : null, preset.key);
    assert.ok(preset.hint.endsWith("."), preset.key);
  }
});

test("a form shows the preset of its IMAP server, else the custom one", () => {
  const cases = [
    ["imap.gmail.com", "gmail"],
    [" IMAP.Gmail.com ", "gmail"],
    ["imap.mail.me.com", "icloud"],
    ["imap.mailbox.org", "mailbox"],
    ["imap.example.org", "custom"],
    ["outlook.office365.com", "custom"],
    ["", "custom"],
    [undefined, "custom"],
  ];
  for (const [host, key] of cases) assert.equal(presetFor(host).key, key, String(host));
});

test("choosing a preset overwrites the servers only when it has some", () => {
  assert.deepEqual(presetFields("gmail"), {
    imapHost: "imap.gmail.com",
    imapPort: 993,
    smtpHost: "smtp.gmail.com",
    smtpPort: 587,
  });
  for (const key of ["custom", "outlook", "unknown"]) assert.equal(presetFields(key), null, key);
});

test("the introduction starts at a stored whole step, held within its three steps", () => {
  assert.equal(introductionSteps.length, 3);
  const cases = [
    [{}, false, 0],
    [{ step: 1 }, false, 1],
    [{ step: 2 }, false, 2],
    [{ step: 7 }, false, 2],
    [{ step: -3 }, false, 0],
    [{ step: 1.5 }, false, 0],
    [{ step: "2" }, false, 0],
    [{ step: 2 }, true, 0],
    [null, false, 0],
  ];
  for (const [progress, replay, expected] of cases) {
    assert.equal(startingStep(progress, replay), expected, JSON.stringify([progress, replay]));
  }
});
