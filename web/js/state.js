// What every view shares: the server's configuration, the filters with their colours, and the
// preferences of this browser.

import { loadConfig } from "./api.js";
import { setUnitBase } from "./format.js";

// Colours for filters without a chosen one, one list per theme: each colour stands out from the
// panels and the page at 3:1 or more, and the first ones stay apart for people who confuse red
// and green or blue and yellow (the browser tests check both).
export const PALETTES = {
  light: ["#0072b2", "#c75400", "#782de1", "#904d37", "#816cea", "#c56796", "#a72a7d", "#169c2d"],
  dark: ["#56b4e9", "#e69f00", "#e02453", "#8948e5", "#cf3f93", "#a57618", "#6f6fc8", "#22875d"],
};

// Other computers' filters take colours of their own, apart from every colour above in the
// same theme, so that a synchronised host's filter is never taken for this computer's.
const REMOTE_PALETTES = {
  light: ["#001177", "#551100", "#440044", "#554444", "#000000"],
  dark: ["#aaff88", "#ddbb99", "#bbbbcc", "#88bb55", "#ffffee"],
};

// What a new database holds for dl and ul: pure red, and a green that a white page swallows
// (1.37:1). Left like that they count as no choice, so the palette applies.
const STOCK_COLOURS = { dl: "#ff0000", ul: "#00ff00" };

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

// The server lists this computer's filters first, then each other host's, which carry their
// host. A colour setting is keyed by a filter name, and another computer's filter of the same
// name must not take it. Each kind counts its own place in the list for its palette.
export async function refreshConfig() {
  const config = await loadConfig();
  state.config = config;
  setUnitBase(config.unitBase);
  const places = { local: 0, remote: 0 };
  state.filters = (Array.isArray(config.filters) ? config.filters : []).map((f) => {
    const host = f.host == null || f.host === "" ? null : String(f.host);
    const local = !host;
    return {
      id: Number(f.id),
      name: String(f.name ?? ""),
      desc: String(f.desc ?? ""),
      host,
      local,
      index: places[local ? "local" : "remote"]++,
      chosen: local ? colourFromConfig(config, String(f.name ?? "")) : null,
    };
  });
  for (const listener of configListeners) listener(config);
  return config;
}

function colourFromConfig(config, name) {
  const value = config["web.colour_" + name];
  if (typeof value !== "string" || !/^#[0-9a-fA-F]{6}$/.test(value)) return null;
  const colour = value.toLowerCase();
  return STOCK_COLOURS[name] === colour ? null : colour;
}

export function currentTheme() {
  const chosen = document.documentElement.dataset.theme;
  if (chosen === "light" || chosen === "dark") return chosen;
  return matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
}

function paletteColour(index, remote = false) {
  const palette = (remote ? REMOTE_PALETTES : PALETTES)[currentTheme()];
  return palette[Math.abs(index) % palette.length];
}

export function isAdmin() {
  return Number(state.config?.allowAdmin) === 1;
}

export function filterById(id) {
  return state.filters.find((f) => f.id === Number(id)) || null;
}

// How every view names a filter: the description when there is one, else the short name, else
// the bare id; another computer's filter is followed by its host ("All Downloads · fiveyear").
// The filter list's own records, which may hold null texts, can be passed in.
export function filterLabel(id, filter = filterById(id)) {
  if (!filter) return `Filter ${id}`;
  const title = String(filter.desc ?? "").trim() || String(filter.name ?? "") || `Filter ${id}`;
  return filter.host ? `${title} \u00b7 ${filter.host}` : title;
}

// The filter's chosen colour, or the theme's palette colour of its place among this computer's
// filters or among the other hosts'.
export function colourFor(id) {
  const f = filterById(id);
  if (!f) return paletteColour(Number(id));
  return f.chosen || paletteColour(f.index, !f.local);
}

export function intervalMs(member, fallback) {
  const value = Number(state.config?.[member]);
  return Number.isFinite(value) && value > 0 ? value : fallback;
}
