// How mails are shown: the defaults, what counts as a valid value, and the copy on this
// device. The real values are shared profile preferences; this module only caches them. The
// known-sender list stays in memory: real addresses persist only in the encrypted profile.
import { isObject } from "./shared.js";

const optionsKey = "quiravelle-mail-view-options";
const legacyDisplayKey = "quiravelle-mail-display";

export const mailDisplayDefaults = Object.freeze({
  mailDisplay: "text",
  mailUnknownDisplay: "text",
  mailRemoteImages: "never",
  mailHtmlLinks: true,
  mailSenderDetails: false,
  mailKnownContacts: true,
  mailKnownOwn: true,
  mailKnownSenders: Object.freeze([]),
});

const maxSenders = 200;
const maxAddressLength = 254;

// local part @ domain, neither empty nor holding blanks, at signs or angle brackets.
export function isKnownSenderAddress(value) {
  if (typeof value !== "string" || value.length > maxAddressLength) return false;
  return /^[^\s@<>]+@[^\s@<>]+$/u.test(value);
}

// Splits and checks the sender field; null when it is not acceptable.
export function parseKnownSenders(text) {
  const addresses = new Set();
  for (const piece of String(text ?? "").split(/[\s,;]+/)) {
    const address = piece.trim().toLowerCase();
    if (!address) continue;
    if (!isKnownSenderAddress(address)) return null;
    addresses.add(address);
    if (addresses.size > maxSenders) return null;
  }
  return [...addresses];
}

const choices = {
  mailDisplay: ["text", "html"],
  mailUnknownDisplay: ["text", "html"],
  mailRemoteImages: ["never", "known", "always"],
};
const flags = ["mailHtmlLinks", "mailSenderDetails", "mailKnownContacts", "mailKnownOwn"];

function validSenders(value) {
  return Array.isArray(value) && value.length <= maxSenders && value.every(isKnownSenderAddress);
}

// The accepted members of `values`, key by key; everything else is left out.
export function acceptedMailDisplayValues(values) {
  const accepted = {};
  if (!isObject(values)) return accepted;
  for (const [key, allowed] of Object.entries(choices)) {
    if (allowed.includes(values[key])) accepted[key] = values[key];
  }
  for (const key of flags) if (typeof values[key] === "boolean") accepted[key] = values[key];
  if (validSenders(values.mailKnownSenders)) accepted.mailKnownSenders = [...values.mailKnownSenders];
  return accepted;
}

let loaded = false;
let senders = null; // the in-memory list, once the profile was loaded
let last = null; // the settings of the previous cache call, for change detection

function readDeviceCache() {
  let cached = {};
  try {
    const text = localStorage.getItem(optionsKey);
    if (text !== null) cached = acceptedMailDisplayValues(JSON.parse(text));
  } catch {
    cached = {};
  }
  // A sender list in the device copy never counts: it must not live there.
  delete cached.mailKnownSenders;
  try {
    const legacy = localStorage.getItem(legacyDisplayKey);
    if (legacy === "text" || legacy === "html") cached.mailDisplay = legacy;
  } catch {
    // An unreadable cache counts as empty.
  }
  return cached;
}

export function readMailDisplayPreferences({ defaults = true } = {}) {
  const result = defaults ? { ...mailDisplayDefaults, mailKnownSenders: [] } : {};
  Object.assign(result, readDeviceCache());
  if (senders !== null) result.mailKnownSenders = [...senders];
  return result;
}

export function mailDisplayPreferencesReady() {
  return loaded;
}

function sameSettings(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

// Called after every load or save of the profile preferences. The sender list is kept in
// memory only, whatever the caller asks: addresses of real people stay in the encrypted
// profile.
export function cacheMailDisplayPreferences(values) {
  const merged = { ...mailDisplayDefaults, ...acceptedMailDisplayValues(values) };
  merged.mailKnownSenders = [...merged.mailKnownSenders];
  const initial = !loaded;
  loaded = true;
  senders = [...merged.mailKnownSenders];
  try {
    const stored = { ...merged };
    delete stored.mailKnownSenders;
    localStorage.setItem(optionsKey, JSON.stringify(stored));
    localStorage.setItem(legacyDisplayKey, merged.mailDisplay);
  } catch {
    // The device copy is a convenience; the values stay in memory.
  }
  const changed = last === null || !sameSettings(last, merged);
  last = merged;
  if (initial || changed) {
    window.dispatchEvent(new CustomEvent("mail-display-changed", { detail: { initial } }));
  }
  return { ...merged, mailKnownSenders: [...merged.mailKnownSenders] };
}
