// The search by meaning: the mailbox's index status, a query whose vector the knowledge service
// makes while the core searches the local index, and handing loaded mail to the index.
import { invoke } from "./native.js";
import { isObject, showModal } from "./shared.js";

const recheckMs = 5000;
const maxIds = 100;

let generation = 0;
let timer = null;

function element(tag, props = {}, children = []) {
  const node = document.createElement(tag);
  Object.assign(node, props);
  for (const child of children) node.append(child);
  return node;
}

const text = (value) => (typeof value === "string" ? value : "");
const count = (value) => (Number.isFinite(value) ? value : 0);
const failureText = (failure) => text(failure?.message) || String(failure);

function request(accountId, operation, payload = {}) {
  return invoke("semantic_request", { accountId, operation, payload });
}

function accountsOf(provider) {
  const list = provider?.unified ? (provider.providers ?? []).map((inner) => inner.account) : [provider?.account];
  return list.filter((account) => isObject(account) && typeof account.id === "string");
}

function stopTimer() {
  if (timer !== null) clearTimeout(timer);
  timer = null;
}

export async function openSemanticSearch({ provider, rows = [], folder = "INBOX", open = () => {} } = {}) {
  const dialog = document.getElementById("semantic-dialog");
  stopTimer();
  generation += 1;
  const accounts = accountsOf(provider);

  const choice = element("select", { id: "semantic-account" });
  for (const account of accounts) choice.append(element("option", { value: account.id, textContent: text(account.email) }));
  const status = element("p", { id: "semantic-status", textContent: "Suchindex wird geprüft …" });
  const query = element("input", {
    name: "query",
    type: "search",
    required: true,
    maxLength: 3800,
    placeholder: "Zum Beispiel: Terminänderung für nächste Woche",
  });
  const submit = element("button", { type: "submit", className: "button", textContent: "Suchen" });
  const form = element("form", { id: "semantic-form" }, [
    element("label", {}, [element("span", { textContent: "Wonach suchst du?" }), query]),
    submit,
  ]);
  const error = element("p", { id: "semantic-error", className: "form-error" });
  error.setAttribute("role", "alert");
  const results = element("div", { id: "semantic-results" });
  const indexButton = element("button", {
    type: "button",
    id: "semantic-index",
    className: "button quiet",
    textContent: "Geladene Mails indexieren",
  });
  const close = element("button", { type: "button", id: "semantic-close", className: "button quiet", textContent: "Schließen" });

  const content = element("div", { className: "dialog-form semantic-content" });
  dialog.replaceChildren(content);
  content.append(
    element("header", { className: "dialog-header" }, [element("h2", { textContent: "Nach Bedeutung suchen" }), close]),
    element("p", {
      textContent:
        "Finde indexierte Mails mit eigenen Worten. Norvash erzeugt den Suchvektor; Quiravelle durchsucht den lokalen Index. Die Texte werden nicht ins Wissensarchiv übernommen.",
    }),
    element("label", {}, [element("span", { textContent: "Postfach" }), choice]),
    status,
    form,
    error,
    results,
    element("details", {}, [
      element("summary", { textContent: "Vorhandene Mails indexieren" }),
      element("p", {
        textContent:
          "Die ersten bis zu 100 geladenen Mails dieses Postfachs werden als Text an Norvash geschickt. Neue Eingänge werden bei aktivierter automatischer Zusammenfassung bereits berücksichtigt.",
      }),
      indexButton,
    ]),
    element("p", { className: "hint", textContent: "Die normale Suche nach Absender oder Betreff funktioniert ohne KI." }),
  );

  const chosen = () => choice.value;
  const current = (asked) => dialog.open && asked === generation;

  async function readStatus() {
    const asked = generation;
    const accountId = chosen();
    try {
      const answer = await request(accountId, "status");
      if (!current(asked)) return;
      if (isObject(answer) && answer.enabled === true) {
        let line = `${count(answer.indexed)} Mails indexiert · ${count(answer.pending)} warten`;
        if (count(answer.failed) !== 0) line += ` · ${count(answer.failed)} nicht lesbar`;
        status.textContent = line;
      } else {
        status.textContent = "Semantische Suche ist ausgeschaltet oder Norvash fehlt.";
      }
      if (typeof answer?.error === "string" && answer.error) error.textContent = answer.error;
      stopTimer();
      if (count(answer?.pending) !== 0)
        timer = setTimeout(() => {
          timer = null;
          readStatus();
        }, recheckMs);
    } catch (failure) {
      if (current(asked)) error.textContent = failureText(failure);
    }
  }

  function hitButton(hit, accountId) {
    const button = element("button", { type: "button", className: "semantic-hit" }, [
      element("strong", { textContent: text(hit.subject) || "(Ohne Betreff)" }),
      element("span", { textContent: text(hit.summary) || text(hit.folder) }),
    ]);
    button.addEventListener("click", () => {
      dialog.close();
      open({ ...hit, accountId });
    });
    return button;
  }

  form.addEventListener("submit", async (event) => {
    event.preventDefault();
    const asked = generation;
    const accountId = chosen();
    submit.disabled = true;
    error.textContent = "";
    try {
      const answer = await request(accountId, "search", { query: query.value });
      if (!current(asked)) return;
      const hits = Array.isArray(answer?.hits) ? answer.hits.filter(isObject) : [];
      if (!hits.length) results.replaceChildren(element("p", { textContent: "Keine passenden Mails im Index gefunden." }));
      else results.replaceChildren(...hits.map((hit) => hitButton(hit, accountId)));
    } catch (failure) {
      if (current(asked)) error.textContent = failureText(failure);
    } finally {
      submit.disabled = false;
    }
  });

  indexButton.addEventListener("click", async () => {
    const asked = generation;
    const accountId = chosen();
    indexButton.disabled = true;
    error.textContent = "";
    try {
      // A knowledge service that does not answer stops here, before any mail is sent.
      await request(accountId, "models");
      const own = (Array.isArray(rows) ? rows : [])
        .filter(isObject)
        .filter((row) => !provider?.unified || row.accountId === accountId)
        .slice(0, maxIds);
      if (!own.length) throw new Error("Für dieses Postfach sind keine Mails geladen.");
      const byFolder = new Map();
      for (const row of own) {
        const path = text(row.folder) || folder;
        if (!byFolder.has(path)) byFolder.set(path, []);
        byFolder.get(path).push(text(row.sourceId) || text(row.id));
      }
      for (const [path, ids] of byFolder) await request(accountId, "enqueue", { folder: path, ids });
      if (current(asked)) await readStatus();
    } catch (failure) {
      if (current(asked)) error.textContent = `Suchindex konnte nicht gestartet werden: ${failureText(failure)}`;
    } finally {
      indexButton.disabled = false;
    }
  });

  choice.addEventListener("change", () => {
    generation += 1;
    stopTimer();
    results.replaceChildren();
    error.textContent = "";
    readStatus();
  });
  const end = () => {
    generation += 1;
    stopTimer();
  };
  close.addEventListener("click", () => dialog.close());
  dialog.addEventListener("close", end, { once: true });

  showModal(dialog);
  await readStatus();
}
