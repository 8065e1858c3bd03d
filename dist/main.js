// Start page until the full front end arrives: asks the core for the account status and
// shows its answer, or the core's sentence when it fails.
const status = document.getElementById("status");

function show(text, failed) {
  status.textContent = text;
  status.classList.toggle("failed", failed);
}

async function start() {
  const api = window.__QUIRAVELLE__;
  if (!api || !api.core || typeof api.core.invoke !== "function") {
    show("Die Verbindung zum Kern fehlt.", true);
    return;
  }
  try {
    const answer = await api.core.invoke("account_status");
    const text = JSON.stringify(answer);
    show(text, false);
    document.title = "account_status " + text;
  } catch (error) {
    const text = typeof error === "string" && error ? error : "Die Aktion konnte nicht abgeschlossen werden.";
    show(text, true);
    document.title = "account_status failed " + text;
  }
}

start();
