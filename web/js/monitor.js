// Live monitor: the rate of every filter over the last minutes, polled from /monitor.

import { getJson } from "./api.js";
import { $, clear, el, Poller, themeColours } from "./dom.js";
import { BYTE_STEPS, formatRate } from "./format.js";
import { colourFor, filterLabel, inBits, intervalMs, onConfigChange, onPrefsChange, setPref, state } from "./state.js";

// Seconds of slack on every incremental request, so that a sample written late is not missed.
const OVERLAP = 5;

let windowSeconds = 300;
let samples = new Map(); // filter id -> Map of second -> bytes in that second
let serverTime = 0;
let lastFetch = 0;
let paused = false;
let chart = null;
let chartKey = "";
let shown = false;
const cards = new Map();
const poller = new Poller(poll, () => intervalMs("monitorInterval", 1000));

function filterIds() {
  return state.filters.map((f) => f.id).filter((id) => id > 0);
}

function hiddenIds() {
  return new Set(Array.isArray(state.prefs.monitorHidden) ? state.prefs.monitorHidden : []);
}

// Adds one answer of /monitor: each row's ts is its age in seconds at the server's time.
function merge(answer) {
  serverTime = Number(answer.serverTime);
  for (const row of Array.isArray(answer.data) ? answer.data : []) {
    const end = serverTime - Number(row.ts);
    const length = Math.max(1, Number(row.dr) || 1);
    const perSecond = Number(row.vl) / length;
    let series = samples.get(Number(row.fl));
    if (!series) samples.set(Number(row.fl), (series = new Map()));
    for (let t = end - length + 1; t <= end; t++) series.set(t, perSecond);
  }
  const oldest = serverTime - windowSeconds;
  for (const series of samples.values()) {
    for (const t of series.keys()) if (t <= oldest) series.delete(t);
  }
}

async function poll() {
  const ids = filterIds();
  if (!ids.length) return render();
  const since = lastFetch ? Math.min(windowSeconds, Math.ceil((Date.now() - lastFetch) / 1000) + OVERLAP) : windowSeconds;
  const answer = await getJson("/monitor", { ts: since, fl: ids.join(",") });
  lastFetch = Date.now();
  merge(answer);
  render();
}

// The graph ends at the newest second written, unless the capture has fallen silent.
function lastSecond() {
  let newest = 0;
  for (const series of samples.values()) for (const t of series.keys()) newest = Math.max(newest, t);
  return newest >= serverTime - 3 ? newest : serverTime;
}

function buildData(ids) {
  const end = lastSecond();
  const start = end - windowSeconds + 1;
  const xs = [];
  for (let t = start; t <= end; t++) xs.push(t);
  const data = [xs];
  for (const id of ids) {
    const series = samples.get(id);
    data.push(xs.map((t) => (series && series.has(t) ? series.get(t) : 0)));
  }
  return data;
}

function render() {
  const ids = filterIds();
  const hidden = hiddenIds();
  const visible = ids.filter((id) => !hidden.has(id));
  renderCards(ids, hidden);
  $("monitor-chart").dataset.samples = String(sampleCount());
  if (!shown) return;
  const data = buildData(visible);
  drawChart(visible, data);
}

function renderCards(ids, hidden) {
  const box = $("monitor-cards");
  const end = lastSecond();
  for (const id of ids) {
    let card = cards.get(id);
    if (!card) {
      card = makeCard(id);
      cards.set(id, card);
    }
    const series = samples.get(id);
    const now = series?.get(end) ?? 0;
    let peak = 0;
    if (series) for (const v of series.values()) peak = Math.max(peak, v);
    card.now.textContent = formatRate(now, inBits());
    card.peak.textContent = "peak " + formatRate(peak, inBits());
    card.node.dataset.bytes = String(now);
    card.node.setAttribute("aria-pressed", hidden.has(id) ? "false" : "true");
    if (card.node.parentNode !== box) box.append(card.node);
  }
  for (const [id, card] of cards) {
    if (!ids.includes(id)) {
      card.node.remove();
      cards.delete(id);
    }
  }
}

function makeCard(id) {
  const now = el("span", { class: "now", text: "–" });
  const peak = el("span", { class: "peak" });
  const node = el(
    "button",
    { type: "button", class: "card", dataset: { fl: String(id) }, title: "Show or hide in the graph", onclick: () => toggle(id) },
    el("span", { class: "swatch", style: { background: colourFor(id) } }),
    el("span", { class: "label", text: filterLabel(id) }),
    now,
    peak,
  );
  return { node, now, peak };
}

function toggle(id) {
  const hidden = hiddenIds();
  if (hidden.has(id)) hidden.delete(id);
  else hidden.add(id);
  setPref("monitorHidden", [...hidden]);
  render();
}

function axisRate(u, values) {
  return values.map((v) => formatRate(v, inBits()).replace(".00", ""));
}

const clockShort = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit" });
const clockLong = new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit" });

function axisTime(u, values) {
  const format = windowSeconds > 300 ? clockShort : clockLong;
  return values.map((v) => format.format(new Date(v * 1000)));
}

function drawChart(ids, data) {
  const box = $("monitor-chart");
  const key = ids.join(",") + "|" + state.prefs.units + "|" + document.documentElement.dataset.theme + "|" + matchMedia("(prefers-color-scheme: dark)").matches;
  if (!window.uPlot) return;
  if (!ids.length) {
    destroyChart();
    clear(box).append(el("p", { class: "empty", text: "Select a filter above to graph it." }));
    return;
  }
  if (chart && key === chartKey) {
    chart.setData(data);
    return;
  }
  destroyChart();
  clear(box);
  chartKey = key;
  const colours = themeColours();
  const axis = { stroke: colours.muted, grid: { stroke: colours.grid, width: 1 }, ticks: { stroke: colours.grid, width: 1 } };
  chart = new window.uPlot(
    {
      width: Math.max(200, box.clientWidth - 12),
      height: chartHeight(),
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.15 : 1024] } },
      axes: [{ ...axis, space: 70, values: axisTime }, { ...axis, size: 86, incrs: inBits() ? BYTE_STEPS.map((v) => v / 8) : BYTE_STEPS, values: axisRate }],
      series: [
        { value: (u, v) => (v == null ? "–" : new Date(v * 1000).toLocaleTimeString()) },
        ...ids.map((id) => ({
          label: filterLabel(id),
          stroke: colourFor(id),
          fill: colourFor(id) + "22",
          width: 2,
          points: { show: false },
          value: (u, v) => (v == null ? "–" : formatRate(v, inBits())),
        })),
      ],
      legend: { live: true },
    },
    data,
    box,
  );
}

function chartHeight() {
  return window.innerWidth < 640 ? 240 : 340;
}

function destroyChart() {
  if (chart) chart.destroy();
  chart = null;
  chartKey = "";
}

function setPaused(value) {
  paused = value;
  const button = $("monitor-pause");
  button.setAttribute("aria-pressed", String(paused));
  button.textContent = paused ? "Resume" : "Pause";
  $("monitor-status").textContent = paused ? "Paused: the graph resumes where the server's data is." : "";
  if (paused) poller.stop();
  else if (shown) poller.start();
}

export function togglePause() {
  setPaused(!paused);
}

// Samples already held for the graph, for the browser tests.
export function sampleCount() {
  let count = 0;
  for (const series of samples.values()) count += series.size;
  return count;
}

export function init() {
  $("monitor-window").addEventListener("change", (event) => {
    windowSeconds = Number(event.target.value);
    lastFetch = 0;
    samples = new Map();
    setPref("monitorWindow", windowSeconds);
    poller.now();
  });
  $("monitor-pause").addEventListener("click", togglePause);
  const saved = Number(state.prefs.monitorWindow);
  if ([60, 300, 900, 3600].includes(saved)) {
    windowSeconds = saved;
    $("monitor-window").value = String(saved);
  }
  onPrefsChange(() => {
    chartKey = "";
    render();
  });
  onConfigChange(() => {
    for (const card of cards.values()) card.node.remove();
    cards.clear();
    chartKey = "";
    render();
  });
  new ResizeObserver(() => {
    if (chart && shown) chart.setSize({ width: Math.max(200, $("monitor-chart").clientWidth - 12), height: chartHeight() });
  }).observe($("monitor-chart"));
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => {
    chartKey = "";
    render();
  });
}

export function show() {
  shown = true;
  chartKey = "";
  render();
  if (!paused) poller.start();
}

export function hide() {
  shown = false;
  poller.stop();
}

export function refreshNow() {
  poller.now();
}
