// Screens that are not there yet: their buttons answer with one short note where they were
// pressed, instead of doing nothing. Each screen's own module replaces its call to this.
export const unavailableText = "Diese Funktion ist noch nicht verfügbar.";

const noteTime = 4500;
const pressAge = 1500;

let lastPress = null;
let shown = null;

// Where the user pressed last, taken before any handler runs: a handler may close the dialog
// that held the button.
document.addEventListener(
  "click",
  (event) => {
    const target = event.target instanceof Element ? event.target.closest("button, a, summary, [role='button']") : null;
    lastPress = target ? { target, rect: target.getBoundingClientRect(), at: performance.now() } : null;
  },
  true,
);

function hideNote() {
  if (!shown) return;
  clearTimeout(shown.timer);
  shown.note.remove();
  shown = null;
}

// Shows the note beside the control pressed just before (or low in the middle of the window
// when nothing was pressed), inside the dialog that holds that control while it is open.
export function showUnavailable() {
  hideNote();
  const press = lastPress && performance.now() - lastPress.at < pressAge ? lastPress : null;
  const note = document.createElement("div");
  note.className = "unavailable-note";
  note.setAttribute("role", "status");
  note.textContent = unavailableText;
  const dialog = press?.target.isConnected ? press.target.closest("dialog") : null;
  (dialog?.open ? dialog : document.body).append(note);
  const width = note.offsetWidth;
  const height = note.offsetHeight;
  const margin = 8;
  let left;
  let top;
  if (press) {
    left = Math.min(Math.max(press.rect.left, margin), window.innerWidth - width - margin);
    top = press.rect.bottom + margin;
    if (top + height > window.innerHeight - margin) top = Math.max(margin, press.rect.top - height - margin);
  } else {
    left = Math.max(margin, (window.innerWidth - width) / 2);
    top = window.innerHeight - height - 27;
  }
  note.style.left = `${Math.round(left)}px`;
  note.style.top = `${Math.round(top)}px`;
  shown = { note, timer: setTimeout(hideNote, noteTime) };
  return note;
}
