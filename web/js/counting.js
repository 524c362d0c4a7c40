// Filters added in this browser: waiting until the capture takes them up, then counting since the
// capture pass that first listed them. The capture lists the filters it counts on each adapter
// (/capture), and rewrites that list with the pass's time on every pass; until a new filter is
// listed it counts nothing, so its rate of zero would say nothing.

import { getJson } from "./api.js";
import { Poller } from "./dom.js";
import { onConfigChange, setPref, state } from "./state.js";

const listeners = [];
// Checked every second while a filter waits, so the time found is at most a pass late.
const poller = new Poller(check, () => 1000);

export function onCountingChange(listener) {
  listeners.push(listener);
}

// id -> { name, since }: since is 0 while the filter waits. Kept with the preferences, so that a
// reload keeps what was seen; the name guards against a later filter given a freed id.
function added() {
  const value = state.prefs.addedFilters;
  return value && typeof value === "object" ? value : {};
}

function store(list) {
  setPref("addedFilters", list);
  for (const listener of listeners) listener();
}

// A filter the server has just stored for this computer.
export function filterAdded(id, name) {
  store({ ...added(), [id]: { name, since: 0 } });
  poller.start();
}

// Null for a filter not added here; else { since }, 0 while it waits for the capture.
export function countingOf(filter) {
  const entry = filter && added()[filter.id];
  return entry && entry.name === filter.name && !filter.host ? { since: Number(entry.since) || 0 } : null;
}

const clock = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" });

// What a view says of the filter, or "" for one not added here.
export function countingText(filter) {
  const counting = countingOf(filter);
  if (!counting) return "";
  return counting.since ? `counting since ${clock.format(new Date(counting.since * 1000))}` : "waiting for the capture";
}

function waitingIds() {
  return Object.entries(added())
    .filter(([, entry]) => !Number(entry.since))
    .map(([id]) => Number(id));
}

// The earliest pass time of the adapters that list each filter.
function listedSince(capture) {
  const since = new Map();
  for (const adapter of Array.isArray(capture?.adapters) ? capture.adapters : []) {
    for (const f of Array.isArray(adapter.filters) ? adapter.filters : []) {
      const fl = Number(f.fl);
      since.set(fl, Math.min(since.get(fl) ?? Infinity, Number(adapter.updated)));
    }
  }
  return since;
}

async function check() {
  const waiting = waitingIds();
  if (!waiting.length) return poller.stop();
  const listed = listedSince(await getJson("/capture"));
  const list = { ...added() };
  let changed = false;
  for (const id of waiting) {
    if (!listed.has(id)) continue;
    list[id] = { ...list[id], since: listed.get(id) };
    changed = true;
  }
  if (changed) store(list);
  if (!waitingIds().length) poller.stop();
}

// Filters removed since are forgotten; one that still waits is looked for again.
export function init() {
  onConfigChange(() => {
    const list = added();
    const kept = Object.fromEntries(Object.entries(list).filter(([id, entry]) => state.filters.some((f) => f.id === Number(id) && f.name === entry.name && !f.host)));
    if (Object.keys(kept).length !== Object.keys(list).length) store(kept);
  });
  if (waitingIds().length) poller.start();
}
