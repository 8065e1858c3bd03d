// The display names of the two mail kinds the knowledge service sorts mail into.
const labels = { human: "Menschen-Mail", process: "Prozess-Mail" };

export function kindLabel(kind) {
  return typeof kind === "string" && Object.hasOwn(labels, kind) ? labels[kind] : "";
}
