// History: totals of chosen filters over a range, grouped by hour, day, month or year, from
// /query, drawn as grouped bars and listed in a table, with the same query as a CSV download.

import { getJson, url } from "./api.js";
import { $, chartLibraryMissing, clear, el, Poller, themeColours } from "./dom.js";
import { chartAxes, textWidth, valueTip } from "./chart.js";
import { formatCoverage, isPartial, renderGaps } from "./coverage.js";
import { addDays, calendar, isDay, loadCalendar, monthStart } from "./calendar.js";
import { exactBytes, formatAmount, formatBucket, formatClock, formatDate, formatDateIn, hourOfDay, isoDay, yearOf } from "./format.js";
import { colourFor, filterLabel, intervalMs, onConfigChange, onPrefsChange, state } from "./state.js";

let chart = null;
let current = null; // { params, group, ids, rows, buckets }
let shown = false;
const poller = new Poller(() => (current ? run(current.params) : null), () => intervalMs("historyInterval", 10000));

// Ranges of days counted back from the server's today.
const PRESETS = {
  today: (today) => ({ from: today, to: today, group: 1 }),
  week: (today) => ({ from: addDays(today, -6), to: today, group: 2 }),
  month: (today) => ({ from: monthStart(today), to: today, group: 2 }),
  months: (today) => ({ from: monthStart(today, 11), to: today, group: 3 }),
  years: (today) => ({ from: "2000-01-01", to: today, group: 4 }),
};

function fillForm(p) {
  $("history-from").value = p.from;
  $("history-to").value = p.to;
  $("history-group").value = String(p.group);
}

function formHolds(p) {
  return $("history-from").value === p.from && $("history-to").value === p.to && $("history-group").value === String(p.group);
}

// The form is filled at once from the calendar last read, so a choice made right after the click
// is not overwritten; when the day has turned on the server since, the preset moves with it.
async function applyPreset(name) {
  const filled = PRESETS[name](calendar.today);
  fillForm(filled);
  submit();
  const before = calendar.today;
  await loadCalendar().catch(() => null);
  if (calendar.today === before || !formHolds(filled)) return;
  fillForm(PRESETS[name](calendar.today));
  submit();
}

// "This window" and "last N windows" of an alert: the days of the server's calendar that its
// windows cover, up to now, with the alert's filter chosen.
async function showWindows() {
  const id = $("history-alert").value;
  const range = await getJson("/alert", { action: "windows", id, count: $("history-window-count").value });
  await loadCalendar();
  fillForm({ from: isoDay(Number(range.from)), to: isoDay(Math.min(Number(range.to), calendar.now) - 1), group: 2 });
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
        el("span", { class: "dot", style: { background: colourFor(f.id) } }),
        filterLabel(f.id),
      ),
    );
  }
}

// The range runs from the first to the end of the last day of the server's calendar.
function submit(event) {
  if (event) event.preventDefault();
  const from = $("history-from").value;
  const to = $("history-to").value;
  const ids = selectedIds();
  if (!isDay(from) || !isDay(to)) return showMessage("Choose the first and the last day.");
  if (!ids.length) return showMessage("Choose at least one filter.");
  const params = { from, to, group: Number($("history-group").value), fl: ids.join(",") };
  // A failure is shown in the chart's place and the banner; the poller tries again.
  run(params).catch((error) => Poller.onResult(error));
}

// A refresh that brings the same rows leaves the chart alone, so hovering is not interrupted.
// A new query shows that it is waiting, and a failed one says so where the chart would be.
async function run(params) {
  const fresh = !current || JSON.stringify(current.params) !== JSON.stringify(params);
  if (fresh) {
    zoom = null;
    showZoomControls();
    showMessage("Loading the history…", "loading");
  }
  let rows, days;
  try {
    // The server turns the days into times, the /query range: from the first second of the
    // first day to the start of the last, which it moves one day on.
    days = await loadCalendar({ from: params.from, to: params.to, group: params.group });
    const query = { from: Number(days.from), to: Number(days.to), group: params.group, fl: params.fl };
    $("history-csv").href = url("/query", { ...query, csv: 1 });
    rows = await getJson("/query", query);
  } catch (error) {
    if (fresh || !current) showMessage(`The history could not be loaded: ${error.message}`, "error-note");
    throw error;
  }
  const list = Array.isArray(rows) ? rows : [];
  const coverage = await getJson("/coverage", { from: Number(days.from), to: Number(days.end), fl: params.fl.split(",")[0] }).catch(() => null);
  const buckets = params.group === 5 ? bucketsOf(list) : onCalendar(list, days, coverage);
  markNotCounted(buckets, coverage);
  // The axis changes with the rows and when a new bucket starts filling.
  const signature = JSON.stringify([params, list, buckets.length, buckets.findIndex((b) => b.partial), coverage]);
  if (current && current.signature === signature) return;
  current = { params, signature, group: params.group, ids: params.fl.split(",").map(Number), rows: list, buckets, gaps: coverage && coverage.gaps };
  if (shown) draw();
}

// Rows of every filter, keyed by the end of their interval.
function bucketsOf(rows) {
  const byEnd = new Map();
  for (const row of rows) {
    const end = Number(row.ts);
    let bucket = byEnd.get(end);
    if (!bucket) byEnd.set(end, (bucket = { end, start: end - Number(row.dr), values: new Map() }));
    bucket.start = Math.min(bucket.start, end - Number(row.dr));
    addRow(bucket, row);
  }
  return [...byEnd.values()].sort((a, b) => a.end - b.end);
}

function addRow(bucket, row) {
  bucket.values.set(Number(row.fl), (bucket.values.get(Number(row.fl)) || 0) + Number(row.vl));
  // The least counted of the bucket's filters marks it.
  if (row.coverage != null && (bucket.coverage == null || Number(row.coverage) < bucket.coverage)) bucket.coverage = Number(row.coverage);
}

// The index of the first end at or after ts, ends.length when there is none.
function bucketIndex(ends, ts) {
  let low = 0;
  let high = ends.length;
  while (low < high) {
    const mid = (low + high) >> 1;
    if (ends[mid] < ts) low = mid + 1;
    else high = mid;
  }
  return low;
}

// The buckets of the server's calendar, each from the end before it to its own; the server
// leaves out intervals without traffic, and the axis is one of time, so they come back as
// empty buckets. The list starts at the first bucket with traffic or after the start of the
// capture's record of counted seconds (time before both was not counted by anyone) and ends
// with the one that holds now (marked as partial) or the range's last; nothing after it is shown.
function onCalendar(rows, days, coverage) {
  const ends = (Array.isArray(days.ends) ? days.ends : []).map(Number);
  const buckets = ends.map((end, i) => ({ end, start: i ? ends[i - 1] : Number(days.first), values: new Map() }));
  for (const row of rows) {
    const bucket = buckets[bucketIndex(ends, Number(row.ts))];
    if (bucket && Number(row.ts) > bucket.start) addRow(bucket, row);
  }
  const recordStart = coverage?.recordStart == null ? null : Number(coverage.recordStart);
  const first = buckets.findIndex((b) => b.values.size || (recordStart != null && b.end > recordStart));
  const shown = first < 0 ? [] : buckets.slice(first);
  const now = Number(days.now);
  for (const bucket of shown) bucket.partial = bucket.end > now && bucket.start < now;
  return shown;
}

// Days and hours name their year when the range runs over more than one.
function spansYears(params) {
  return params.from.slice(0, 4) !== params.to.slice(0, 4);
}

// A bucket without traffic that lies wholly in a stretch the capture missed, known to the
// second, was not counted: it is no idle period.
function markNotCounted(buckets, coverage) {
  const gaps = (Array.isArray(coverage?.gaps) ? coverage.gaps : []).map((g) => ({ start: Number(g.start), end: Number(g.end), missing: Number(g.missing) }));
  for (const bucket of buckets) {
    bucket.notCounted = !bucket.values.size && gaps.some((g) => g.missing >= g.end - g.start && g.start <= bucket.start && g.end >= bucket.end);
  }
}

const NOT_COUNTED = "not counted";

function bucketLabel(bucket, group, withYear) {
  let label;
  if (group === 5) label = formatBucket(bucket.start, 5, bucket.end);
  else if (group === 1) label = formatBucket(Math.floor((bucket.end - 1) / 3600) * 3600, 1, 0, withYear);
  else label = formatBucket(bucket.end - 1, group, 0, withYear);
  return bucket.partial ? label + " (so far)" : label;
}

function showMessage(text, kind = "") {
  destroyChart();
  clear($("history-chart")).append(el("p", { class: `empty ${kind}`.trim(), role: kind === "error-note" ? "alert" : null, text }));
}

function draw() {
  drawTable();
  renderGaps($("history-gaps"), "Not counted in this range", current.gaps);
  if (!current.buckets.length) return showMessage("No traffic was counted in this range.");
  drawChart();
}

function drawTable() {
  const { ids, buckets, group, params } = current;
  const table = $("history-table");
  // For the tests: the range the table shows.
  table.dataset.range = `${params.from} ${params.to} ${group}`;
  clear(table.tHead).append(
    el("tr", {}, el("th", { scope: "col", text: "Period" }), ids.map((id) => el("th", { scope: "col", class: "num", text: filterLabel(id) }))),
  );
  const body = clear(table.tBodies[0]);
  for (const bucket of buckets) {
    body.append(
      el(
        "tr",
        { class: [bucket.partial ? "partial" : "", bucket.values.size ? "" : "empty", bucket.notCounted ? "not-counted" : ""].join(" ").trim() || null, dataset: { ts: String(bucket.end) } },
        el("th", {
          scope: "row",
          class: isPartial(bucket.coverage) ? "part-counted" : null,
          title: isPartial(bucket.coverage) ? `${formatCoverage(bucket.coverage)} of this period was counted` : bucket.notCounted ? "The meter was not counting in this period" : null,
          text: bucketLabel(bucket, group, spansYears(params)),
        }),
        ids.map((id) => {
          const has = bucket.values.has(id);
          const bytes = bucket.values.get(id) || 0;
          return el("td", { class: "num", dataset: { fl: String(id), bytes: has ? String(bytes) : "" }, title: has ? exactBytes(bytes) : null, text: has ? formatAmount(bytes) : bucket.notCounted ? NOT_COUNTED : "–" });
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
        ids.map((id) => {
          const bytes = buckets.reduce((s, b) => s + (b.values.get(id) || 0), 0);
          return el("td", { class: "num", title: exactBytes(bytes), text: formatAmount(bytes) });
        }),
      ),
    );
  }
}

// The widest bar, in CSS pixels.
const MAX_BAR = 72;

// Bars of all series side by side in each bucket; x is the bucket's index. The bucket that is
// still filling is drawn as an outline.
function groupedBars(u, seriesIndex) {
  const count = u.series.length - 1;
  const [min, max] = [u.scales.x.min, u.scales.x.max];
  const slot = u.bbox.width / Math.max(1, max - min);
  // A few buckets make bars as wide as a label, not as wide as the chart.
  const barWidth = Math.max(1, Math.min(MAX_BAR * devicePixelRatio, (slot * 0.8) / count - Math.min(2, slot * 0.02)));
  const groupWidth = Math.min(slot * 0.8, barWidth * count + Math.min(2, slot * 0.02) * (count - 1));
  // For the tests: how wide a bar is drawn, in CSS pixels.
  $("history-chart").dataset.barWidth = String(Math.round(barWidth / devicePixelRatio));
  const zero = u.valToPos(0, "y", true);
  const full = new Path2D();
  const outline = new Path2D();
  const ys = u.data[seriesIndex];
  for (let i = Math.max(0, Math.floor(min)); i <= Math.min(ys.length - 1, Math.ceil(max)); i++) {
    if (!ys[i]) continue;
    const centre = u.valToPos(i, "x", true);
    const left = centre - groupWidth / 2 + (seriesIndex - 1) * (groupWidth / count);
    const top = u.valToPos(ys[i], "y", true);
    (current.buckets[i]?.partial ? outline : full).rect(left, top, barWidth, Math.max(1, zero - top));
  }
  return { stroke: outline, fill: full };
}

// Short labels for the time axis; the table and the tip name each bucket in full. An hour
// that starts a day is named by its day.
function axisLabel(bucket, group) {
  if (group !== 1) return formatBucket(bucket.end - 1, group);
  const start = bucket.end - 3600;
  if (hourOfDay(start) !== 0) return formatClock(start, false);
  return formatDateIn("weekdayDay", start);
}

// The form of an axis label that names its year, or null for one that never does: a range
// that spans years names the year of its days on the first label and where it changes, and
// the year of its hours where it changes, on the midnight that starts it.
function datedLabel(bucket, group) {
  if (group === 2) return formatBucket(bucket.end - 1, 2, 0, true);
  if (group === 1 && hourOfDay(bucket.end - 3600) === 0) return formatDate(bucket.end - 3600);
  return null;
}

function namingYears(chosen, short, dated, group) {
  const { buckets } = current;
  let year = group === 1 && chosen.length ? yearOf(buckets[chosen[0]].end - 1) : null;
  return chosen.map((i) => {
    const y = yearOf(buckets[i].end - 1);
    if (!dated[i] || y === year) return short[i];
    year = y;
    return dated[i];
  });
}

const HOUR_STEPS = [1, 2, 3, 6, 12, 24, 48, 168, 336, 720];
const LABEL_GAP = 14;

// Whether neighbouring labels keep a gap between them, slot pixels a bucket apart.
function labelsFit(chosen, texts, slot) {
  const widths = texts.map(textWidth);
  for (let k = 1; k < chosen.length; k++) {
    if ((chosen[k] - chosen[k - 1]) * slot < (widths[k - 1] + widths[k]) / 2 + LABEL_GAP) return false;
  }
  return true;
}

// The texts of the labels last laid out, by bucket index, and the room right of the plot that
// the last of them needs (the library lays the chart out again when that changes).
let axisTexts = new Map();
let labelRoom = 8;

// Hours are labelled on round hours (every 3, 6 or 12, or at midnights), other buckets every
// nth; the step is the smallest whose labels keep a gap between them. dated holds the labels
// that name their year, where the range spans years.
function labelledSplits(u, short, dated, group) {
  const { buckets } = current;
  const [min, max] = [Math.max(0, Math.ceil(u.scales.x.min)), Math.min(buckets.length - 1, Math.floor(u.scales.x.max))];
  const slot = u.bbox.width / devicePixelRatio / Math.max(1, u.scales.x.max - u.scales.x.min);
  const indices = [];
  for (let i = min; i <= max; i++) indices.push(i);
  const candidates = [];
  if (group === 1) {
    const hourOf = (i) => hourOfDay(buckets[i].end - 3600);
    const dayOf = (i) => Math.floor((buckets[i].end - buckets[0].end) / 86400);
    for (const step of HOUR_STEPS) candidates.push(indices.filter((i) => (step < 24 ? hourOf(i) % step === 0 : hourOf(i) === 0 && dayOf(i) % (step / 24) === 0)));
  } else {
    const widest = Math.max(1, ...indices.map((i) => textWidth(short[i])));
    for (let step = Math.max(1, Math.ceil((widest + LABEL_GAP) / slot)); step <= Math.max(1, indices.length); step++) candidates.push(indices.filter((i) => (i - min) % step === 0));
  }
  let splits = indices;
  let texts = indices.map((i) => short[i]);
  for (const chosen of candidates) {
    splits = chosen;
    texts = namingYears(chosen, short, dated, group);
    if (labelsFit(chosen, texts, slot)) break;
  }
  axisTexts = new Map(splits.map((i, k) => [i, texts[k]]));
  if (splits.length) {
    const fromEdge = u.bbox.width / devicePixelRatio - u.valToPos(splits[splits.length - 1], "x");
    labelRoom = Math.max(8, Math.ceil(textWidth(texts[texts.length - 1]) / 2 - fromEdge) + 4);
  }
  // For the tests: where each label stands, in CSS pixels from the canvas's left edge.
  $("history-chart").dataset.axisLabels = JSON.stringify(
    splits.map((i, k) => {
      const centre = u.valToPos(i, "x") + u.bbox.left / devicePixelRatio;
      const w = textWidth(texts[k]);
      return { ts: buckets[i].end, text: texts[k], left: centre - w / 2, right: centre + w / 2 };
    }),
  );
  return splits;
}

// The zoom, as the first and last bucket end it shows, so that it outlives a redraw.
let zoom = null;

function zoomedIndices(buckets) {
  if (!zoom) return null;
  const first = buckets.findIndex((b) => b.end >= zoom.firstEnd);
  let last = -1;
  for (let i = buckets.length - 1; i >= 0; i--) {
    if (buckets[i].end <= zoom.lastEnd) {
      last = i;
      break;
    }
  }
  return first >= 0 && last >= first ? [first, last] : null;
}

function showZoomControls() {
  $("history-zoom").hidden = !zoom;
  const box = $("history-chart");
  if (zoom) box.dataset.zoom = `${zoom.firstEnd}-${zoom.lastEnd}`;
  else delete box.dataset.zoom;
}

function onScale(u, key) {
  if (key !== "x" || !current) return;
  const { buckets } = current;
  const first = Math.max(0, Math.ceil(u.scales.x.min));
  const last = Math.min(buckets.length - 1, Math.floor(u.scales.x.max));
  zoom = first > 0 || last < buckets.length - 1 ? { firstEnd: buckets[first].end, lastEnd: buckets[last].end } : null;
  showZoomControls();
}

function resetZoom() {
  zoom = null;
  showZoomControls();
  if (current && shown) draw();
}

// The zoomed buckets become the query's range, in the same grouping.
function zoomToRange() {
  const indices = current && zoomedIndices(current.buckets);
  if (!indices) return;
  const [first, last] = indices.map((i) => current.buckets[i]);
  zoom = null;
  showZoomControls();
  $("history-from").value = isoDay(first.start);
  $("history-to").value = isoDay(last.end - 1);
  submit();
}

function drawChart() {
  const { ids, buckets, group } = current;
  const box = $("history-chart");
  if (chartLibraryMissing(box)) return;
  destroyChart();
  clear(box);
  const withYear = spansYears(current.params);
  const labels = buckets.map((b) => bucketLabel(b, group, withYear) + (isPartial(b.coverage) ? " \u25D0" : b.notCounted ? ` (${NOT_COUNTED})` : ""));
  const short = buckets.map((b) => axisLabel(b, group));
  const dated = buckets.map((b) => (withYear ? datedLabel(b, group) : null));
  const data = [buckets.map((b, i) => i), ...ids.map((id) => buckets.map((b) => b.values.get(id) || 0))];
  const width = Math.max(200, box.clientWidth - 12);
  // Read before the new chart's first scaling, which reports the whole range.
  const indices = zoomedIndices(buckets);
  chart = new window.uPlot(
    {
      width,
      height: window.innerWidth < 640 ? 240 : 320,
      padding: [null, () => labelRoom, null, null],
      scales: {
        // The whole axis has half a slot of room at either end; a zoom keeps its own range. A
        // single bucket comes padded by the library, and takes the whole axis as well.
        x: { time: false, range: (u, min, max) => (min == null || (min <= 0 && max >= buckets.length - 1) ? [-0.5, buckets.length - 0.5] : [min, max]) },
        y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1024] },
      },
      axes: chartAxes(
        box,
        { grid: { show: false }, splits: (u) => labelledSplits(u, short, dated, group), values: (u, splits) => splits.map((i) => axisTexts.get(i) ?? short[i] ?? "") },
        { size: 80 },
      ),
      series: [
        { label: "Period", value: (u, i) => (i == null ? "–" : labels[i] ?? "") },
        ...ids.map((id) => ({
          label: filterLabel(id),
          stroke: colourFor(id),
          fill: colourFor(id),
          width: 2,
          paths: groupedBars,
          points: { show: false },
          value: (u, v, s, i) => (i != null && buckets[i]?.notCounted ? NOT_COUNTED : v == null ? "–" : formatAmount(v)),
        })),
      ],
      cursor: { points: { show: false }, drag: { x: true, y: false, setScale: true } },
      legend: { live: true },
      hooks: {
        ...valueTip(box, (u, i) => [labels[i], ...ids.map((id, s) => [colourFor(id), `${filterLabel(id)}: ${buckets[i].notCounted ? NOT_COUNTED : formatAmount(u.data[s + 1][i])}`])]),
        setScale: [onScale],
        draw: [markNotCountedSlots],
      },
    },
    data,
    box,
  );
  // A drag zooms in on the buckets it covers; the zoom stays across refreshes.
  if (indices) chart.setScale("x", { min: indices[0] - 0.5, max: indices[1] + 0.5 });
  box.dataset.bars = String(data.slice(1).reduce((n, s) => n + s.filter((v) => v > 0).length, 0));
  const partial = buckets.findIndex((b) => b.partial);
  if (partial >= 0) box.dataset.partial = String(partial);
  const missed = buckets.flatMap((b, i) => (b.notCounted ? [i] : []));
  if (missed.length) box.dataset.notCounted = JSON.stringify(missed);
}

// A bucket that was not counted is shaded over the plot's height and named where it is wide
// enough for the words.
function markNotCountedSlots(u) {
  const { ctx } = u;
  const colours = themeColours();
  ctx.save();
  ctx.font = `${12 * devicePixelRatio}px ${getComputedStyle(document.body).fontFamily}`;
  ctx.textAlign = "center";
  current.buckets.forEach((bucket, i) => {
    if (!bucket.notCounted) return;
    const left = Math.max(u.bbox.left, u.valToPos(i - 0.5, "x", true));
    const right = Math.min(u.bbox.left + u.bbox.width, u.valToPos(i + 0.5, "x", true));
    if (right <= left) return;
    ctx.fillStyle = colours.grid;
    ctx.fillRect(left, u.bbox.top, right - left, u.bbox.height);
    if (ctx.measureText(NOT_COUNTED).width + 4 * devicePixelRatio > right - left) return;
    ctx.fillStyle = colours.muted;
    ctx.fillText(NOT_COUNTED, (left + right) / 2, u.bbox.top + u.bbox.height / 2);
  });
  ctx.restore();
}

function destroyChart() {
  if (chart) chart.destroy();
  chart = null;
  const box = $("history-chart");
  for (const key of ["bars", "barWidth", "partial", "notCounted", "axisLabels", "yLabels"]) delete box.dataset[key];
}

export function init() {
  $("history-form").addEventListener("submit", submit);
  $("history-window-show").addEventListener("click", () => showWindows().catch((e) => showMessage(e.message)));
  $("history-zoom-reset").addEventListener("click", resetZoom);
  $("history-zoom-range").addEventListener("click", zoomToRange);
  for (const button of document.querySelectorAll("[data-preset]")) {
    button.addEventListener("click", () => applyPreset(button.dataset.preset));
  }
  fillForm(PRESETS.week(calendar.today));
  renderFilterChoices();
  onConfigChange(() => {
    renderFilterChoices();
    if (current && shown) draw();
  });
  onPrefsChange(() => {
    renderFilterChoices();
    if (current && shown) draw();
  });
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
