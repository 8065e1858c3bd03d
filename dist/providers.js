// Server presets of the account form. Choosing a preset with servers fills them in; the
// others only change the hint.
export const mailProviders = Object.freeze([
  {
    key: "custom",
    label: "Anderer Anbieter · IMAP / SMTP",
    imapHost: null,
    smtpHost: null,
    smtpPort: null,
    hint: "Server und Anmeldung kannst du frei eintragen.",
  },
  {
    key: "mailbox",
    label: "mailbox.org",
    imapHost: "imap.mailbox.org",
    smtpHost: "smtp.mailbox.org",
    smtpPort: 587,
    hint: "Verwende deine vollständige E-Mail-Adresse und dein Mail- oder App-Passwort.",
  },
  {
    key: "gmail",
    label: "Gmail / Google Workspace",
    imapHost: "imap.gmail.com",
    smtpHost: "smtp.gmail.com",
    smtpPort: 587,
    hint: "Hier wird ein Google-App-Passwort benötigt. Dein Konto muss App-Passwörter und IMAP erlauben.",
  },
  {
    key: "icloud",
    label: "Apple iCloud Mail",
    imapHost: "imap.mail.me.com",
    smtpHost: "smtp.mail.me.com",
    smtpPort: 587,
    hint: "Verwende ein anwendungsspezifisches Apple-Passwort. Bei eigener Domain kann die IMAP-Anmeldung von der Absenderadresse abweichen.",
  },
  {
    key: "outlook",
    label: "Outlook / Microsoft 365",
    imapHost: null,
    smtpHost: null,
    smtpPort: null,
    hint: "Für Microsoft verwende den Button „Outlook / Microsoft 365 verbinden“ unterhalb des Formulars.",
  },
].map((preset) => Object.freeze({ ...preset, imapPort: preset.imapHost ? 993 : null })));

// The preset a form with this IMAP server shows: the first with that server, else custom.
export function presetFor(imapHost) {
  const host = String(imapHost ?? "").trim().toLowerCase();
  return mailProviders.find((preset) => preset.imapHost && preset.imapHost === host) ?? mailProviders[0];
}

// The form fields a chosen preset overwrites, or null when it leaves them alone.
export function presetFields(key) {
  const preset = mailProviders.find((entry) => entry.key === key);
  if (!preset || !preset.imapHost) return null;
  return { imapHost: preset.imapHost, imapPort: preset.imapPort, smtpHost: preset.smtpHost, smtpPort: preset.smtpPort };
}

export function bindProviderPresets(form) {
  if (!form) return;
  const choice = form.elements.namedItem("provider");
  const hint = form.querySelector("#provider-hint");
  if (!choice) return;
  const showHint = (preset) => {
    if (hint) hint.textContent = preset.hint;
  };
  const initial = presetFor(form.elements.namedItem("imapHost")?.value);
  choice.value = initial.key;
  showHint(initial);
  choice.addEventListener("change", () => {
    const preset = mailProviders.find((entry) => entry.key === choice.value) ?? mailProviders[0];
    showHint(preset);
    const fields = presetFields(preset.key);
    if (!fields) return;
    for (const [name, value] of Object.entries(fields)) {
      const field = form.elements.namedItem(name);
      if (field) field.value = String(value);
    }
  });
}
