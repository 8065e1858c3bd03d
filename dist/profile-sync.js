// The page refresh after a profile synchronisation. The synchronisation itself and the
// coalescing of bursts come with the cloud account screens; until then a changed profile
// runs the registered refresh at once.
let pageRefresh = null;

export function setProfileRefresh(callback) {
  pageRefresh = typeof callback === "function" ? callback : null;
}

export async function refreshSyncedProfile(changed = true) {
  if (changed && pageRefresh) await pageRefresh();
}
