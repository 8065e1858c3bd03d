// The page refresh after a profile synchronisation: bursts of requests coalesce into one run,
// and a refresh that failed stays owed until a run succeeds.
let pageRefresh = async () => {};
let owed = false;
let running = null;

export function setProfileRefresh(callback) {
  pageRefresh = typeof callback === "function" ? callback : async () => {};
}

export function refreshSyncedProfile(changed = true) {
  if (changed) owed = true;
  if (running) return running;
  if (!owed) return Promise.resolve();
  running = (async () => {
    try {
      while (owed) {
        owed = false;
        try {
          await pageRefresh();
        } catch (failure) {
          owed = true;
          throw failure;
        }
      }
    } finally {
      running = null;
    }
  })();
  return running;
}
