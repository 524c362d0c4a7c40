// Live monitor: the rate of every filter over the last minutes, polled from /monitor.

import { getJson } from "./api.js";
import { $, chartLibraryMissing, clear, el, Poller } from "./dom.js";
import { chartAxes, rightRoom, textWidth, valueTip } from "./chart.js";
import { countingText, onCountingChange } from "./counting.js";
import { formatClock, formatCount, formatDate, formatRate } from "./format.js";
import { colourFor, filterById, filterLabel, inBits, intervalMs, onConfigChange, onPrefsChange, setPref, state } from "./state.js";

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

// While the server does not answer, the cards show that nothing is known rather than zero.
let serverDown = false;

async function poll() {
  const ids = filterIds();
  if (!ids.length) return render();
  const since = lastFetch ? Math.min(windowSeconds, Math.ceil((Date.now() - lastFetch) / 1000) + OVERLAP) : windowSeconds;
  let answer;
  try {
    answer = await getJson("/monitor", { ts: since, fl: ids.join(",") });
  } catch (error) {
    serverDown = true;
    render();
    throw error;
  }
  serverDown = false;
  const first = !serverTime;
  lastFetch = Date.now();
  merge(answer);
  // The coverage is asked for the server's time, known from the first answer on.
  if (first) capturePoller.now();
  render();
}

// The capture's own record: whether it runs, which adapters it counts and how, and until when
// it was seen counting. Null while unknown (an older capture keeps no record).
let capture = null;
const capturePoller = new Poller(pollCapture, () => 5000);

async function pollCapture() {
  try {
    capture = await getJson("/capture");
  } catch {
    capture = null;
  }
  await pollCoverage();
  renderCapture();
  render();
}

// Each host's record of the seconds its capture counted over the window: where the record
// begins and the stretches it missed (null where unknown). A second that either leaves out
// was not counted, whatever the rows around it say.
let coverage = new Map(); // host (null for this computer) -> { recordStart, gaps }

async function pollCoverage() {
  if (!serverTime) return;
  const firstOfHost = new Map();
  for (const id of filterIds()) {
    const host = filterById(id)?.host ?? null;
    if (!firstOfHost.has(host)) firstOfHost.set(host, id);
  }
  const next = new Map();
  for (const [host, fl] of firstOfHost) {
    const answer = await getJson("/coverage", { from: serverTime - windowSeconds, to: serverTime, fl }).catch(() => null);
    if (answer) next.set(host, { recordStart: answer.recordStart == null ? null : Number(answer.recordStart), gaps: Array.isArray(answer.gaps) ? answer.gaps : [] });
  }
  coverage = next;
}

function notCounted(id, t) {
  const record = coverage.get(filterById(id)?.host ?? null);
  if (!record || record.recordStart == null) return false;
  return t <= record.recordStart || record.gaps.some((g) => t > Number(g.start) && t <= Number(g.end));
}

function newestSample() {
  let newest = 0;
  for (const series of samples.values()) for (const t of series.keys()) newest = Math.max(newest, t);
  return Math.max(newest, Number(capture?.newest) || 0);
}

// Until this second the capture was counting, so a second without a row had no traffic; after
// it a missing row is a gap. Without the capture's record, silence of more than a few seconds
// after the newest row counts as the capture having stopped.
function countedUntil() {
  if (capture && capture.running !== null && capture.running !== undefined) {
    return capture.running ? serverTime : Number(capture.lastSeen) || 0;
  }
  const newest = newestSample();
  return newest >= serverTime - SILENCE ? serverTime : newest;
}

// Seconds without a row before the capture counts as stopped when it keeps no record.
const SILENCE = 5;

function isCounting() {
  return countedUntil() >= serverTime - SILENCE;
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
  const until = countedUntil();
  const xs = [];
  for (let t = start; t <= end; t++) xs.push(t);
  const data = [xs];
  for (const id of ids) {
    const series = samples.get(id);
    data.push(xs.map((t) => (series && series.has(t) ? series.get(t) : t <= until && !notCounted(id, t) ? 0 : null)));
  }
  return data;
}

function sampleTime(seconds) {
  const recent = serverTime - seconds < 86400;
  return recent ? formatClock(seconds) : `${formatDate(seconds)}, ${formatClock(seconds)}`;
}

function renderNotice() {
  const notice = $("monitor-notice");
  if (serverDown || !serverTime || isCounting()) {
    notice.hidden = true;
    return;
  }
  const newest = newestSample();
  const since = newest ? `Nothing has been counted since ${sampleTime(newest)}, the time of the newest sample` : "Nothing has been counted yet";
  notice.textContent = capture?.running === 0 ? `${since}: the capture is not running.` : `${since}: the capture may have stopped.`;
  notice.hidden = false;
}

// The filters an adapter counts with another backend than its own, as "; A, B through the ring".
function otherBackends(a) {
  const byBackend = new Map();
  for (const f of Array.isArray(a.filters) ? a.filters : []) {
    if (f.backend === a.backend) continue;
    if (!byBackend.has(f.backend)) byBackend.set(f.backend, []);
    byBackend.get(f.backend).push(filterLabel(f.fl));
  }
  return [...byBackend].map(([backend, labels]) => `; ${labels.join(", ")} through the ${backend}`).join("");
}

function adapterText(a) {
  const counts = [];
  // A backend that does not know its counts sends null.
  if (a.packets != null) counts.push(`${formatCount(a.packets)} packets`);
  if (a.drops != null) counts.push(`${formatCount(a.drops)} dropped`);
  return `${a.adapter} (${[a.backend, ...counts].join(", ")}${otherBackends(a)})`;
}

function renderCapture() {
  const line = $("capture-state");
  if (!capture || capture.running === null || capture.running === undefined) {
    line.textContent = "The capture keeps no record of its state in this database.";
  } else if (capture.running) {
    const adapters = Array.isArray(capture.adapters) ? capture.adapters : [];
    line.textContent = adapters.length ? `The capture is counting on ${adapters.map(adapterText).join("; ")}.` : "The capture is running without an adapter to count on.";
  } else {
    line.textContent = "The capture is not running.";
  }
  line.dataset.running = String(capture?.running ?? "");
}

function render() {
  const ids = filterIds();
  const hidden = hiddenIds();
  const visible = ids.filter((id) => !hidden.has(id));
  renderCards(ids, hidden);
  renderNotice();
  $("monitor-chart").dataset.samples = String(sampleCount());
  if (!shown) return;
  const data = buildData(visible);
  drawn = { ids: visible, data };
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
    card.swatch.style.background = colourFor(id);
    card.now.textContent = serverDown ? "–" : formatRate(now, inBits());
    card.peak.textContent = serverDown ? "peak –" : "peak " + formatRate(peak, inBits());
    // A filter added here says whether the capture counts it yet, and since when.
    card.counting.textContent = countingText(filterById(id));
    card.counting.hidden = !card.counting.textContent;
    card.node.dataset.bytes = serverDown ? "" : String(now);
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
  const swatch = el("span", { class: "swatch" });
  const counting = el("span", { class: "peak counting" });
  const node = el(
    "button",
    { type: "button", class: "card", dataset: { fl: String(id) }, title: "Show or hide in the graph", onclick: () => toggle(id) },
    swatch,
    el("span", { class: "label", text: filterLabel(id) }),
    now,
    peak,
    counting,
  );
  return { node, now, peak, swatch, counting };
}

function toggle(id) {
  const hidden = hiddenIds();
  if (hidden.has(id)) hidden.delete(id);
  else hidden.add(id);
  setPref("monitorHidden", [...hidden]);
  render();
}

// A drag zooms in on a stretch of time, which stays in view as samples arrive until the zoom is
// reset (the button or a double click).
let zoom = null; // { min, max } in seconds

function onScale(u, key) {
  if (key !== "x") return;
  const xs = u.data[0];
  const narrower = xs.length > 1 && (u.scales.x.min > xs[0] + 0.5 || u.scales.x.max < xs[xs.length - 1] - 0.5);
  zoom = narrower ? { min: u.scales.x.min, max: u.scales.x.max } : null;
  showZoom();
}

function showZoom() {
  $("monitor-zoom-reset").hidden = !zoom;
  const box = $("monitor-chart");
  if (zoom) box.dataset.zoom = `${Math.round(zoom.min)}-${Math.round(zoom.max)}`;
  else delete box.dataset.zoom;
}

function resetZoom() {
  zoom = null;
  showZoom();
  if (chart) chart.setData(buildData(filterIds().filter((id) => !hiddenIds().has(id))));
}

// Steps of the time axis, in seconds.
const TIME_STEPS = [1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600];
const LABEL_GAP = 14;

// Labels are as far apart as their own width and a gap: with seconds where a step of under a
// minute has that room, else without them, on whole minutes.
function axisSpace(u, axisIndex, min, max, plotWidth) {
  const perSecond = plotWidth / Math.max(1, max - min);
  const withSeconds = textWidth(formatClock(serverTime)) + LABEL_GAP;
  if (TIME_STEPS.some((step) => step < 60 && step * perSecond >= withSeconds)) return withSeconds;
  return Math.max(textWidth(formatClock(serverTime, false)) + LABEL_GAP, 30 * perSecond + 1);
}

function axisTime(u, values, axisIndex, space, step) {
  const texts = values.map((v) => formatClock(v, step < 60));
  // For the tests: where each label stands, in CSS pixels from the canvas's left edge.
  $("monitor-chart").dataset.axisLabels = JSON.stringify(
    values.map((v, i) => {
      const centre = u.valToPos(v, "x") + u.bbox.left / devicePixelRatio;
      const w = textWidth(texts[i]);
      return { text: texts[i], left: centre - w / 2, right: centre + w / 2 };
    }),
  );
  return texts;
}

function drawChart(ids, data) {
  const box = $("monitor-chart");
  const key = ids.join(",") + "|" + state.prefs.units + "|" + document.documentElement.dataset.theme + "|" + matchMedia("(prefers-color-scheme: dark)").matches;
  if (chartLibraryMissing(box)) return;
  if (!ids.length) {
    destroyChart();
    clear(box).append(el("p", { class: "empty", text: "Select a filter above to graph it." }));
    return;
  }
  if (chart && key === chartKey) {
    // Zoomed in, the scales stay where the user put them.
    chart.setData(data, !zoom);
    return;
  }
  // A new chart (other filters, units or theme) keeps the zoom of the one it replaces.
  const kept = zoom;
  destroyChart();
  clear(box);
  chartKey = key;
  chart = new window.uPlot(
    {
      width: Math.max(200, box.clientWidth - 12),
      height: chartHeight(),
      padding: [null, rightRoom([formatClock(serverTime)]), null, null],
      scales: { x: { time: true }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.15 : 1024] } },
      // A change of units makes a new chart, so the unit is read once here.
      axes: chartAxes(box, { space: axisSpace, incrs: TIME_STEPS, values: axisTime }, { size: 86, kind: inBits() ? "bits" : "bytes", suffix: "/s" }),
      series: [
        { value: (u, v) => (v == null ? "–" : formatClock(v)) },
        ...ids.map((id) => ({
          label: filterLabel(id),
          stroke: colourFor(id),
          fill: colourFor(id) + "22",
          width: 2,
          points: { show: false },
          value: (u, v) => (v == null ? "not counted" : formatRate(v, inBits())),
        })),
      ],
      legend: { live: true },
      cursor: { drag: { x: true, y: false, setScale: true } },
      hooks: {
        ...valueTip(box, (u, i) => [
          formatClock(u.data[0][i]),
          ...ids.map((id, s) => [colourFor(id), `${filterLabel(id)}: ${u.data[s + 1][i] == null ? "not counted" : formatRate(u.data[s + 1][i], inBits())}`]),
        ]),
        setScale: [onScale],
      },
    },
    data,
    box,
  );
  if (kept) chart.setScale("x", kept);
}

function chartHeight() {
  return window.innerWidth < 640 ? 240 : 340;
}

function destroyChart() {
  if (chart) chart.destroy();
  chart = null;
  chartKey = "";
  delete $("monitor-chart").dataset.yLabels;
  delete $("monitor-chart").dataset.axisLabels;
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

// What the graph was last given: the seconds and, per filter, bytes a second or null where
// nothing was counted; for the browser tests.
let drawn = { ids: [], data: [[]] };
export function drawnData() {
  return drawn;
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
    zoom = null;
    showZoom();
    lastFetch = 0;
    samples = new Map();
    setPref("monitorWindow", windowSeconds);
    poller.now();
    capturePoller.now();
  });
  $("monitor-pause").addEventListener("click", togglePause);
  $("monitor-zoom-reset").addEventListener("click", resetZoom);
  const saved = Number(state.prefs.monitorWindow);
  if ([60, 300, 900, 3600].includes(saved)) {
    windowSeconds = saved;
    $("monitor-window").value = String(saved);
  }
  onPrefsChange(() => {
    chartKey = "";
    render();
  });
  onCountingChange(() => renderCards(filterIds(), hiddenIds()));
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
  capturePoller.start();
}

export function hide() {
  shown = false;
  poller.stop();
  capturePoller.stop();
}
