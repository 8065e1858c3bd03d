// The categories of the settings dialog. Until they arrive everything shows in one column:
// no panels, and showing one does nothing.
export function settingsNavigation() {
  return { slot: () => null, show: () => {} };
}
