// What every view shares: the server's configuration, the filters with their colours, and the
// preferences of this browser.

import { loadConfig } from "./api.js";

// Colours for filters without a configured one, readable on light and dark backgrounds.
const PALETTE = ["#3b82f6", "#f97316", "#14b8a6", "#a855f7", "#e11d48", "#84cc16", "#eab308", "#64748b"];

const PREFS_KEY = "kavrin.prefs";

export const state = {
  config: null,
  filters: [],
  prefs: { units: "bytes", theme: "system" },
};

const prefListeners = [];
const configListeners = [];

export function onPrefsChange(listener) {
  prefListeners.push(listener);
}

export function onConfigChange(listener) {
  configListeners.push(listener);
}

export function loadPrefs() {
  try {
    Object.assign(state.prefs, JSON.parse(localStorage.getItem(PREFS_KEY) || "{}"));
  } catch {
    // A damaged entry leaves the defaults.
  }
}

export function setPref(name, value) {
  if (state.prefs[name] === value) return;
  state.prefs[name] = value;
  try {
    localStorage.setItem(PREFS_KEY, JSON.stringify(state.prefs));
  } catch {
    // Private windows may refuse storage; the choice then lasts for this page only.
  }
  for (const listener of prefListeners) listener(name, value);
}

export function inBits() {
  return state.prefs.units === "bits";
}

export async function refreshConfig() {
  const config = await loadConfig();
  state.config = config;
  state.filters = (Array.isArray(config.filters) ? config.filters : []).map((f, index) => ({
    id: Number(f.id),
    name: String(f.name ?? ""),
    desc: String(f.desc ?? ""),
    colour: colourFromConfig(config, f.name) || PALETTE[index % PALETTE.length],
  }));
  for (const listener of configListeners) listener(config);
  return config;
}

function colourFromConfig(config, name) {
  const value = config["web.colour_" + name];
  return typeof value === "string" && /^#[0-9a-fA-F]{6}$/.test(value) ? value.toLowerCase() : null;
}

export function isAdmin() {
  return Number(state.config?.allowAdmin) === 1;
}

export function filterById(id) {
  return state.filters.find((f) => f.id === Number(id)) || null;
}

// The description when there is one, else the short name, else the bare id.
export function filterLabel(id) {
  const f = filterById(id);
  if (!f) return `Filter ${id}`;
  return f.desc.trim() || f.name || `Filter ${id}`;
}

export function colourFor(id) {
  const f = filterById(id);
  return f ? f.colour : PALETTE[Math.abs(Number(id)) % PALETTE.length];
}

export function intervalMs(member, fallback) {
  const value = Number(state.config?.[member]);
  return Number.isFinite(value) && value > 0 ? value : fallback;
}
