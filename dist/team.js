// Team mailboxes shared through the cloud account: the one entry to cloud_team and the dialog
// in which own mailboxes are offered and their members managed.
import { invoke } from "./native.js";
import { escapeHtml, isObject } from "./shared.js";
import { dialogFrame } from "./security.js";

const failedText = "Die Aktion konnte nicht abgeschlossen werden.";
const messageOf = (failure) => (failure && typeof failure.message === "string" && failure.message) || failedText;
const text = (value) => (typeof value === "string" ? value : "");

export function teamRequest(payload) {
  return invoke("cloud_team", { payload });
}

function roleText(role) {
  if (role === "owner") return "Eigentümer";
  return role === "write" ? "Lesen und Schreiben" : "Nur Lesen";
}

const memberRoleText = (role) => (role === "read" ? "Nur Lesen" : "Lesen und Schreiben");

function teamMarkup(teams, accounts) {
  const options = accounts
    .map((account) => `<option value="${escapeHtml(text(account.id))}">${escapeHtml(text(account.email))}</option>`)
    .join("");
  const entries = teams
    .map(
      (entry) => `<li data-team="${escapeHtml(entry.id)}">
        <h4>${escapeHtml(text(entry.name))}</h4>
        <p>${escapeHtml(text(entry.email))} · ${escapeHtml(roleText(entry.role))}</p>
        ${
          entry.role === "owner"
            ? `<div class="dialog-actions"><button type="button" class="button small" data-members>Mitglieder verwalten</button>
        <button type="button" class="button small" data-delete>Freigabe beenden</button></div>`
            : ""
        }
      </li>`,
    )
    .join("");
  return `
    <form id="team-create">
      <h3>Eigenes Postfach bereitstellen</h3>
      <label>Postfach <select name="accountId" required>${options}</select></label>
      <label>Anzeigename <input name="name" required maxlength="200" placeholder="Zum Beispiel Büro"></label>
      <button type="submit" class="button primary">Postfach bereitstellen</button>
    </form>
    ${teams.length ? `<ul class="team-list">${entries}</ul>` : `<p class="team-list">Noch keine gemeinsamen Postfächer.</p>`}`;
}

function membersMarkup(members) {
  const lines = members
    .map(
      (member) => `<li data-email="${escapeHtml(text(member.email))}"><span>${escapeHtml(text(member.email))} · ${escapeHtml(memberRoleText(member.role))}</span>
        <button type="button" class="button small" data-revoke>Entfernen</button></li>`,
    )
    .join("");
  return `
    ${members.length ? `<ul class="team-member-list">${lines}</ul>` : "<p>Noch keine Mitglieder.</p>"}
    <form class="team-grant">
      <label>Konto-E-Mail <input name="email" type="email" required></label>
      <label>Rolle <select name="role"><option value="read" selected>Nur Lesen</option><option value="write">Lesen und Schreiben</option></select></label>
      <button type="submit" class="button">Zugriff speichern</button>
      <p class="field-hint">Erneutes Speichern ändert die Rolle eines bestehenden Mitglieds.</p>
    </form>`;
}

export async function openTeam(toast) {
  const frame = dialogFrame("Gemeinsame Postfächer", "Schließen", "Schließen");
  frame.content.innerHTML = `<p>Mitglieder benötigen ein Konto auf demselben Server. Zugangsdaten bleiben auf dem Server. Freigaben werden nicht per E-Mail verschickt.</p>
    <div class="team-content"></div>`;
  const area = frame.content.querySelector(".team-content");

  const change = async (work) => {
    const buttons = [...frame.dialog.querySelectorAll("button")];
    for (const button of buttons) button.disabled = true;
    frame.error.textContent = "";
    try {
      await work();
      await render();
      window.dispatchEvent(new Event("team-changed"));
    } catch (failure) {
      if (!frame.closed()) frame.error.textContent = messageOf(failure);
    } finally {
      for (const button of buttons) button.disabled = false;
    }
  };

  const showMembers = async (entry, id) => {
    let answer;
    try {
      answer = await teamRequest({ operation: "members", id });
    } catch (failure) {
      frame.error.textContent = messageOf(failure);
      return;
    }
    if (frame.closed() || !entry.isConnected) return;
    entry.querySelector(".team-members")?.remove();
    const members = isObject(answer) && Array.isArray(answer.members) ? answer.members.filter(isObject) : [];
    const box = document.createElement("div");
    box.className = "team-members";
    box.innerHTML = membersMarkup(members);
    for (const button of box.querySelectorAll("[data-revoke]")) {
      const email = button.closest("li").dataset.email;
      button.addEventListener("click", () => change(() => teamRequest({ operation: "revoke", id, email })));
    }
    const grant = box.querySelector(".team-grant");
    grant.addEventListener("submit", (event) => {
      event.preventDefault();
      const email = grant.elements.email.value;
      const role = grant.elements.role.value;
      change(() => teamRequest({ operation: "grant", id, email, role }));
    });
    entry.append(box);
  };

  const render = async () => {
    const [list, accountList] = await Promise.all([teamRequest({ operation: "list" }), invoke("account_list")]);
    if (frame.closed()) return;
    const teams = Array.isArray(list) ? list.filter((entry) => isObject(entry) && typeof entry.id === "string") : [];
    const accounts = isObject(accountList) && Array.isArray(accountList.accounts)
      ? accountList.accounts.filter((account) => isObject(account) && account.shared !== true)
      : [];
    area.innerHTML = teamMarkup(teams, accounts);
    const create = area.querySelector("#team-create");
    create.addEventListener("submit", (event) => {
      event.preventDefault();
      const accountId = create.elements.accountId.value;
      const name = create.elements.name.value;
      change(async () => {
        // The server offers only mailboxes its profile holds.
        await invoke("cloud_sync", { direction: "auto" });
        await teamRequest({ operation: "create", accountId, name });
        toast("Gemeinsames Postfach angelegt.");
      });
    });
    for (const entry of area.querySelectorAll("[data-team]")) {
      const id = entry.dataset.team;
      entry.querySelector("[data-members]")?.addEventListener("click", () => showMembers(entry, id));
      entry.querySelector("[data-delete]")?.addEventListener("click", async () => {
        if (await window.confirm("Freigabe für alle Mitglieder beenden? Die Nachrichten beim Mailanbieter bleiben erhalten.")) {
          change(() => teamRequest({ operation: "delete", id }));
        }
      });
    }
  };

  try {
    await render();
  } catch (failure) {
    if (!frame.closed()) frame.error.textContent = messageOf(failure);
  }
}
