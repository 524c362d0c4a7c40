// History: totals of chosen filters over a range, grouped by hour, day, month or year, from
// /query, drawn as grouped bars and listed in a table, with the same query as a CSV download.

import { getJson, url } from "./api.js";
import { $, clear, el, Poller, themeColours } from "./dom.js";
import { BYTE_STEPS, formatAmount, formatBucket, isoDate, parseIsoDate } from "./format.js";
import { colourFor, filterLabel, intervalMs, onConfigChange, onPrefsChange, state } from "./state.js";

let chart = null;
let current = null; // { params, group, ids, rows, buckets }
let shown = false;
const poller = new Poller(() => (current ? run(current.params) : null), () => intervalMs("historyInterval", 10000));

function seconds(date) {
  return Math.floor(date.getTime() / 1000);
}

function today() {
  const d = new Date();
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

const PRESETS = {
  today: () => ({ from: today(), to: today(), group: 1 }),
  week: () => ({ from: new Date(today().getTime() - 6 * 86400000), to: today(), group: 2 }),
  month: () => ({ from: new Date(today().getFullYear(), today().getMonth(), 1), to: today(), group: 2 }),
  months: () => ({ from: new Date(today().getFullYear(), today().getMonth() - 11, 1), to: today(), group: 3 }),
  years: () => ({ from: new Date(2000, 0, 1), to: today(), group: 4 }),
};

function applyPreset(name) {
  const p = PRESETS[name]();
  $("history-from").value = isoDate(p.from);
  $("history-to").value = isoDate(p.to);
  $("history-group").value = String(p.group);
  submit();
}

// "This window" and "last N windows" of an alert: the range its windows cover, in whole local
// days, with the alert's filter chosen.
async function showWindows() {
  const id = $("history-alert").value;
  const range = await getJson("/alert", { action: "windows", id, count: $("history-window-count").value });
  const from = new Date(Number(range.from) * 1000);
  const last = new Date(Math.min(Number(range.to) * 1000, Date.now()) - 1000);
  $("history-from").value = isoDate(new Date(from.getFullYear(), from.getMonth(), from.getDate()));
  $("history-to").value = isoDate(new Date(last.getFullYear(), last.getMonth(), last.getDate()));
  $("history-group").value = "2";
  for (const box of $("history-filters").querySelectorAll("input[type=checkbox]")) box.checked = Number(box.value) === Number(range.filter);
  submit();
}

async function loadAlerts() {
  const list = await getJson("/alert", { action: "list" }).catch(() => []);
  const alerts = Array.isArray(list) ? list : [];
  const choice = clear($("history-alert"));
  for (const a of alerts) choice.append(el("option", { value: String(a.id), text: String(a.name ?? "") }));
  $("history-windows").hidden = !alerts.length;
}

function selectedIds() {
  return [...$("history-filters").querySelectorAll("input[type=checkbox]")].filter((c) => c.checked).map((c) => Number(c.value));
}

function renderFilterChoices() {
  const box = $("history-filters");
  const before = new Set(selectedIds());
  const first = !box.querySelector("input");
  for (const label of box.querySelectorAll("label")) label.remove();
  for (const f of state.filters) {
    const checked = first ? state.filters.indexOf(f) < 2 : before.has(f.id);
    box.append(
      el(
        "label",
        { class: "check" },
        el("input", { type: "checkbox", value: String(f.id), checked }),
        el("span", { class: "dot", style: { background: f.colour } }),
        f.desc.trim() || f.name,
      ),
    );
  }
}

// The range ends at the end of the "to" day: the server moves it one local day on.
function submit(event) {
  if (event) event.preventDefault();
  const from = parseIsoDate($("history-from").value);
  const to = parseIsoDate($("history-to").value);
  const ids = selectedIds();
  if (!from || !to) return showMessage("Choose the first and the last day.");
  if (!ids.length) return showMessage("Choose at least one filter.");
  const params = { from: seconds(from), to: seconds(to), group: Number($("history-group").value), fl: ids.join(",") };
  $("history-csv").href = url("/query", { ...params, csv: 1 });
  run(params);
}

// A refresh that brings the same rows leaves the chart alone, so hovering is not interrupted.
async function run(params) {
  const rows = await getJson("/query", params);
  const signature = JSON.stringify([params, rows]);
  if (current && current.signature === signature) return;
  current = { params, signature, group: params.group, ids: params.fl.split(",").map(Number), rows: Array.isArray(rows) ? rows : [] };
  current.buckets = bucketsOf(current.rows);
  if (shown) draw();
}

// Rows of every filter, keyed by the end of their interval: the ends fall on calendar
// boundaries, while the first interval's start depends on each filter's first sample.
function bucketsOf(rows) {
  const byEnd = new Map();
  for (const row of rows) {
    const end = Number(row.ts);
    let bucket = byEnd.get(end);
    if (!bucket) byEnd.set(end, (bucket = { end, start: end - Number(row.dr), values: new Map() }));
    bucket.start = Math.min(bucket.start, end - Number(row.dr));
    bucket.values.set(Number(row.fl), (bucket.values.get(Number(row.fl)) || 0) + Number(row.vl));
  }
  return [...byEnd.values()].sort((a, b) => a.end - b.end);
}

function bucketLabel(bucket, group) {
  if (group === 5) return formatBucket(bucket.start, 5, bucket.end);
  if (group === 1) return formatBucket(Math.floor((bucket.end - 1) / 3600) * 3600, 1);
  return formatBucket(bucket.end - 1, group);
}

function showMessage(text) {
  destroyChart();
  clear($("history-chart")).append(el("p", { class: "empty", text }));
}

function draw() {
  drawTable();
  if (!current.buckets.length) return showMessage("No traffic was counted in this range.");
  drawChart();
}

function drawTable() {
  const { ids, buckets, group } = current;
  const table = $("history-table");
  clear(table.tHead).append(
    el("tr", {}, el("th", { scope: "col", text: "Period" }), ids.map((id) => el("th", { scope: "col", class: "num", text: filterLabel(id) }))),
  );
  const body = clear(table.tBodies[0]);
  for (const bucket of buckets) {
    body.append(
      el(
        "tr",
        { dataset: { ts: String(bucket.end) } },
        el("th", { scope: "row", text: bucketLabel(bucket, group) }),
        ids.map((id) => {
          const has = bucket.values.has(id);
          const bytes = bucket.values.get(id) || 0;
          return el("td", { class: "num", dataset: { fl: String(id), bytes: has ? String(bytes) : "" }, text: has ? formatAmount(bytes) : "–" });
        }),
      ),
    );
  }
  if (buckets.length > 1) {
    body.append(
      el(
        "tr",
        { class: "total" },
        el("th", { scope: "row", text: "Total" }),
        ids.map((id) => el("td", { class: "num", text: formatAmount(buckets.reduce((s, b) => s + (b.values.get(id) || 0), 0)) })),
      ),
    );
  }
}

// Bars of all series side by side in each bucket; x is the bucket's index.
function groupedBars(u, seriesIndex) {
  const count = u.series.length - 1;
  const slot = u.bbox.width / u.data[0].length;
  const groupWidth = slot * 0.8;
  const barWidth = Math.max(1, groupWidth / count - Math.min(2, slot * 0.02));
  const zero = u.valToPos(0, "y", true);
  const path = new Path2D();
  const ys = u.data[seriesIndex];
  for (let i = 0; i < ys.length; i++) {
    if (!ys[i]) continue;
    const centre = u.valToPos(i, "x", true);
    const left = centre - groupWidth / 2 + (seriesIndex - 1) * (groupWidth / count);
    const top = u.valToPos(ys[i], "y", true);
    path.rect(left, top, barWidth, Math.max(1, zero - top));
  }
  return { stroke: path, fill: path };
}

function drawChart() {
  const { ids, buckets, group } = current;
  const box = $("history-chart");
  if (!window.uPlot) return;
  destroyChart();
  clear(box);
  const labels = buckets.map((b) => bucketLabel(b, group));
  const data = [buckets.map((b, i) => i), ...ids.map((id) => buckets.map((b) => b.values.get(id) || 0))];
  const colours = themeColours();
  const axis = { stroke: colours.muted, grid: { stroke: colours.grid, width: 1 }, ticks: { stroke: colours.grid, width: 1 } };
  const width = Math.max(200, box.clientWidth - 12);
  chart = new window.uPlot(
    {
      width,
      height: window.innerWidth < 640 ? 240 : 320,
      scales: { x: { time: false, range: () => [-0.5, buckets.length - 0.5] }, y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1024] } },
      axes: [
        {
          ...axis,
          grid: { show: false },
          splits: () => {
            const step = Math.max(1, Math.ceil(buckets.length / Math.max(1, Math.floor(width / 110))));
            return buckets.map((b, i) => i).filter((i) => i % step === 0);
          },
          values: (u, splits) => splits.map((i) => labels[i] ?? ""),
        },
        { ...axis, size: 80, incrs: BYTE_STEPS, values: (u, values) => values.map((v) => formatAmount(v).replace(".00", "")) },
      ],
      series: [
        { label: "Period", value: (u, i) => (i == null ? "–" : labels[i] ?? "") },
        ...ids.map((id) => ({
          label: filterLabel(id),
          stroke: colourFor(id),
          fill: colourFor(id),
          width: 0,
          paths: groupedBars,
          points: { show: false },
          value: (u, v) => (v == null ? "–" : formatAmount(v)),
        })),
      ],
      cursor: { points: { show: false }, drag: { x: false, y: false } },
      legend: { live: true },
    },
    data,
    box,
  );
  box.dataset.bars = String(data.slice(1).reduce((n, s) => n + s.filter((v) => v > 0).length, 0));
}

function destroyChart() {
  if (chart) chart.destroy();
  chart = null;
  delete $("history-chart").dataset.bars;
}

export function init() {
  $("history-form").addEventListener("submit", submit);
  $("history-window-show").addEventListener("click", () => showWindows().catch((e) => showMessage(e.message)));
  for (const button of document.querySelectorAll("[data-preset]")) {
    button.addEventListener("click", () => applyPreset(button.dataset.preset));
  }
  const p = PRESETS.week();
  $("history-from").value = isoDate(p.from);
  $("history-to").value = isoDate(p.to);
  $("history-group").value = String(p.group);
  renderFilterChoices();
  onConfigChange(() => {
    renderFilterChoices();
    if (current && shown) draw();
  });
  onPrefsChange(() => current && shown && draw());
  matchMedia("(prefers-color-scheme: dark)").addEventListener("change", () => current && shown && draw());
  new ResizeObserver(() => {
    if (chart && shown) chart.setSize({ width: Math.max(200, $("history-chart").clientWidth - 12), height: window.innerWidth < 640 ? 240 : 320 });
  }).observe($("history-chart"));
}

export function show() {
  shown = true;
  loadAlerts();
  if (!current) submit();
  else draw();
  poller.start(true);
}

export function hide() {
  shown = false;
  poller.stop();
}
