// The summary dialog of a swiped list row: one mail summarised without opening it, so that an
// unseen mail stays unseen.
import { escapeHtml, isObject, showModal } from "./shared.js";
import { formatMail } from "./formatting.js";
import { invoke } from "./native.js";

const aiOff = "KI-Funktionen sind ausgeschaltet. Du kannst sie unter Einstellungen → KI & Schreibstil aktivieren.";
const setUpNorvash = "Bitte zuerst Norvash unter Einstellungen → KI & Schreibstil einrichten.";
const noSource =
  "Für Zusammenfassungen fehlt eine KI-Quelle. Bitte richte unter Einstellungen → KI & Schreibstil einen eigenen KI-Server, die KI deines Quiravelle-Kontos oder Norvash ein.";
const notYet = "Die Zusammenfassung ist noch nicht verfügbar. Bitte später erneut wischen.";
const waitLimitMs = 120000;

function sentenceOf(failure) {
  const text = failure instanceof Error ? failure.message : typeof failure === "string" ? failure : "";
  return text || "Die Aktion konnte nicht abgeschlossen werden.";
}

// The wait before the next poll: the job's retryAfter, 2 seconds without one, within 1 to 10.
function pollSeconds(job) {
  const seconds = Number.isFinite(job?.retryAfter) ? job.retryAfter : 2;
  return Math.min(10, Math.max(1, seconds));
}

// The analysis's own failure text: the service's text, or the message of the core's record.
function analysisError(analysis) {
  const error = analysis?.error;
  if (typeof error === "string") return error;
  return isObject(error) && typeof error.message === "string" ? error.message : "";
}

function address(value) {
  if (typeof value === "string") return value;
  return isObject(value) && typeof value.address === "string" ? value.address : "";
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function showSwipeSummary({ message, provider, folder, summaries, assistant, preferences } = {}) {
  const dialog = document.createElement("dialog");
  dialog.className = "swipe-summary-dialog";
  dialog.setAttribute("aria-label", "Zusammenfassung");
  dialog.innerHTML = `
    <div class="dialog-form">
      <div class="dialog-header"><h2>Zusammenfassung</h2>
        <button type="button" class="icon-button swipe-summary-close" aria-label="Zusammenfassung schließen">×</button></div>
      <p><strong>${escapeHtml(message?.subject || "(Ohne Betreff)")}</strong></p>
      <div class="swipe-summary-body formatted-mail" role="status">Zusammenfassung wird geladen …</div>
      <p class="hint">Die Nachricht bleibt beim Einblenden ungelesen, wenn sie vorher ungelesen war.</p>
    </div>`;
  document.body.append(dialog);
  const body = dialog.querySelector(".swipe-summary-body");
  const open = () => dialog.isConnected;
  const close = () => dialog.remove();
  dialog.querySelector(".swipe-summary-close").addEventListener("click", close);
  dialog.addEventListener("close", close);
  showModal(dialog);

  const show = (summary) => {
    if (!open()) return;
    body.classList.remove("form-error");
    body.innerHTML = formatMail(summary);
  };
  try {
    if (preferences?.enabled !== true) throw new Error(aiOff);
    const listed = summaries?.preview?.(message);
    if (listed?.state === "completed") return show(listed.text);

    const full = await provider.get(message.folder || folder, message.id);
    if (!open()) return;
    if (preferences.openai === true || preferences.managed === true) {
      const summary = await assistant.generate("summary", full);
      return show(summary);
    }
    if (preferences.norvash !== true || !full?.stableId) throw new Error(noSource);

    const accountId = full.accountId || message.accountId || provider.account?.id;
    const scope = accountId ? { accountId } : {};
    const status = await invoke("nv_status", { messageId: full.stableId, ...scope });
    if (!open()) return;
    if (status?.configured !== true) throw new Error(setUpNorvash);
    let job = status.job;
    if (!isObject(job)) {
      job = await invoke("nv_start", {
        ...scope,
        message: {
          sourceFolder: full.folder || message.folder || folder || "",
          sourceId: String(full.sourceId || message.sourceId || full.id || message.id || ""),
          expectedEmail: full.accountEmail || provider.account?.email || "",
          stableId: full.stableId,
          subject: full.subject || "",
          from: address(full.from),
          to: Array.isArray(full.to) ? full.to.map(address).filter(Boolean) : [],
          receivedAt: full.date || "",
          text: full.body || "",
          excludeFromKnowledge: true,
        },
      });
    }
    const began = Date.now();
    const running = () => ["queued", "running"].includes(job?.analysis?.status);
    while (open() && running() && Date.now() - began < waitLimitMs) {
      body.textContent = "Die KI erstellt die Zusammenfassung …";
      await sleep(pollSeconds(job) * 1000);
      if (!open()) return;
      job = await invoke("nv_action", { jobKey: job.jobKey, operation: "poll", payload: {} });
    }
    if (!open()) return;
    const analysis = job?.analysis;
    if (analysis?.status !== "completed" || typeof analysis?.result?.summary !== "string") {
      throw new Error(analysisError(analysis) || notYet);
    }
    show(analysis.result.summary);
    window.dispatchEvent(new CustomEvent("summaries-changed"));
  } catch (failure) {
    if (!open()) return;
    body.classList.add("form-error");
    body.textContent = sentenceOf(failure);
  }
}
