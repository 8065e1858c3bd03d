// Probes the window's fences from inside one of our own pages and reports in the title, once
// after probing and once more, with "stayed", if the page is still there after trying to leave.
const found = {};

async function probe() {
  const api = window.__QUIRAVELLE__;
  found.api = typeof api?.core?.invoke === "function";
  found.status = await api.core.invoke("account_status").then(
    (answer) => typeof answer.configured === "boolean",
    (error) => "failed: " + error,
  );
  found.unknown = await api.core.invoke("no_such_command").then(
    () => "answered",
    (error) => (typeof error === "string" ? error : "not a text"),
  );
  // A message that did not come through the injected API is refused.
  found.forged = await window.webkit.messageHandlers.quiravelle
    .postMessage({ token: "guess", cmd: "account_status", args: "{}" })
    .then(
      () => "answered",
      () => "refused",
    );
  try {
    window.__QUIRAVELLE__ = null;
  } catch {}
  found.apiKept = window.__QUIRAVELLE__ === api;
  found.popup = window.open("quiravelle://app/index.html") === null;
  alert("Hinweis");  // must not wait for anyone
  found.alertReturned = true;
  document.title = "probe " + JSON.stringify(found);
}

probe()
  .catch((error) => {
    document.title = "probe " + JSON.stringify({ error: String(error) });
  })
  .then(() => {
    // Leaving our scheme is refused, so this document lives on.
    setTimeout(() => {
      found.stayed = location.href;
      document.title = "probe " + JSON.stringify(found);
    }, 500);
    location.href = "about:blank";
  });
