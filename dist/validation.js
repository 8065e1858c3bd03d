// The page's own sentences for the form checks the web view would otherwise word itself (and,
// with the system in another locale, not in German).
const appPasswordFields = new Set(["masterPassword", "newPassword", "repeat"]);

export function validationSentence(field) {
  const validity = field?.validity;
  if (!validity || validity.valid) return "";
  if (validity.valueMissing) return "Bitte fülle dieses Feld aus.";
  if (validity.tooShort) {
    if (appPasswordFields.has(field.name) && field.minLength === 8) return "Das App-Passwort braucht mindestens 8 Zeichen.";
    return `Bitte verwende mindestens ${field.minLength} Zeichen.`;
  }
  if (validity.tooLong) return `Bitte verwende höchstens ${field.maxLength} Zeichen.`;
  if (validity.typeMismatch && field.type === "email") return "Bitte gib eine gültige E-Mail-Adresse an.";
  if (validity.typeMismatch && field.type === "url") return "Bitte gib eine gültige Adresse an.";
  if (validity.badInput || validity.rangeUnderflow || validity.rangeOverflow || validity.stepMismatch) {
    if (field.min !== "" && field.max !== "") return `Bitte gib eine ganze Zahl von ${field.min} bis ${field.max} an.`;
    return "Bitte gib eine gültige Zahl an.";
  }
  return "";
}

// Once per page: every form check of the document speaks the page's sentences.
export function installValidationSentences(root = document) {
  // A form is checked in its submit handler: the sentences of the last check go first, so the
  // fields are judged as they are now.
  root.addEventListener(
    "submit",
    (event) => {
      for (const field of event.target?.elements ?? []) field.setCustomValidity?.("");
    },
    true,
  );
  root.addEventListener(
    "invalid",
    (event) => {
      const field = event.target;
      if (typeof field?.setCustomValidity !== "function") return;
      field.setCustomValidity("");
      const sentence = validationSentence(field);
      if (sentence) field.setCustomValidity(sentence);
    },
    true,
  );
  // Typing starts afresh. Not on "change": that comes when the check itself moves the focus on.
  root.addEventListener("input", (event) => event.target?.setCustomValidity?.(""), true);
}
