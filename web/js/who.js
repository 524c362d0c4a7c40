// Who: the applications and remote hosts that used this computer's traffic over a range, from
// /top, as tables with a share bar each and a stacked chart of the five largest applications
// over the range's hours or days.

import { getJson } from "./api.js";
import { addDays, calendar, isDay, loadCalendar, monthStart } from "./calendar.js";
import { formatCoverage, isPartial, renderGaps } from "./coverage.js";
import { $, clear, el, Poller } from "./dom.js";
import { exactBytes, formatAmount, formatBucket } from "./format.js";
import { intervalMs } from "./state.js";

const PRESETS = {
  today: (today) => ({ from: today, to: today, group: 1 }),
  week: (today) => ({ from: addDays(today, -6), to: today, group: 2 }),
  month: (today) => ({ from: monthStart(today), to: today, group: 2 }),
};
const CHART_KEYS = 5;
let current = null; // { from, to, group }
let signature = "";
const poller = new Poller(() => (current ? load(current) : null), () => intervalMs("historyInterval", 10000));

function total(item) {
  return Number(item.down) + Number(item.up);
}

function amountCell(bytes) {
  return el("td", { class: "num", dataset: { bytes: String(bytes) }, title: exactBytes(bytes), text: formatAmount(bytes) });
}

// One row per item, then the shares that are no item; each row's bar is its share of the whole.
function renderTable(table, answer, heading) {
  const rows = (Array.isArray(answer.items) ? answer.items : []).map((item) => ({ key: String(item.key), name: String(item.name), down: Number(item.down), up: Number(item.up) }));
  const other = { key: "", name: answer.kind === "app" ? "Other applications" : "Other hosts", down: Number(answer.other.down), up: Number(answer.other.up), share: true };
  if (total(other)) rows.push(other);
  const unattributed = { key: "", name: "Not attributed", down: Number(answer.notAttributed.down), up: Number(answer.notAttributed.up), share: true };
  if (answer.kind === "app" && total(unattributed)) rows.push(unattributed);
  const whole = rows.reduce((sum, r) => sum + total(r), 0);
  clear(table).append(
    el("thead", {}, el("tr", {}, el("th", { scope: "col", text: heading }), ["Down", "Up", "Total"].map((t) => el("th", { scope: "col", class: "num", text: t })), el("th", { scope: "col", class: "share-col", text: "Share" }))),
  );
  const body = el("tbody");
  if (!rows.length) body.append(el("tr", {}, el("td", { colspan: "5", class: "muted", text: "Nothing was counted in this range." })));
  for (const r of rows) {
    const share = whole ? total(r) / whole : 0;
    body.append(
      el(
        "tr",
        { class: r.share ? "muted" : null, dataset: { key: r.key } },
        el("th", { scope: "row", title: r.key && r.key !== r.name ? r.key : null, text: r.name }),
        amountCell(r.down),
        amountCell(r.up),
        amountCell(total(r)),
        el("td", { class: "share-col" }, el("span", { class: "share", role: "img", "aria-label": `${(share * 100).toFixed(1)}%`, dataset: { share: share.toFixed(4) } }, el("span", { style: { width: `${(share * 100).toFixed(1)}%` } }))),
      ),
    );
  }
  table.append(body);
}

// The five largest applications of the range, stacked per bucket; an empty bucket stays in its
// place, so a gap reads as one.
function renderChart(box, top, buckets, group) {
  const keys = (Array.isArray(top.items) ? top.items : []).slice(0, CHART_KEYS);
  clear(box);
  if (!keys.length) return box.append(el("p", { class: "empty", text: "No application was counted in this range." }));
  const largest = Math.max(1, ...buckets.map((b) => keys.reduce((sum, k) => sum + (b.values.get(k.key) || 0), 0)));
  box.append(
    el("ul", { class: "who-legend" }, keys.map((k, i) => el("li", {}, el("span", { class: `dot who-s${i + 1}` }), String(k.name)))),
    el(
      "div",
      { class: "who-bars", role: "img", "aria-label": `Traffic of the ${keys.length} largest applications per ${group === 1 ? "hour" : "day"}` },
      buckets.map((b) => {
        const sum = keys.reduce((s, k) => s + (b.values.get(k.key) || 0), 0);
        return el(
          "div",
          { class: "who-bar", dataset: { end: String(b.end), bytes: String(sum) }, title: `${formatBucket(group === 1 ? b.end - 3600 : b.end - 1, group)}: ${formatAmount(sum)}` },
          keys.map((k, i) => el("span", { class: `who-s${i + 1}`, style: { height: `${(((b.values.get(k.key) || 0) / largest) * 100).toFixed(2)}%` } })),
        );
      }),
    ),
  );
}

function showUnavailable(answer) {
  const note = $("who-unavailable");
  const why = answer && answer.unavailable ? String(answer.unavailable) : "";
  note.hidden = !why;
  note.textContent = why ? `Not counted on this computer: ${why}.` : "";
}

async function bucketsOf(days, group) {
  const ends = (Array.isArray(days.ends) ? days.ends : []).map(Number);
  const buckets = ends.map((end, i) => ({ end, start: i ? ends[i - 1] : Number(days.first), values: new Map() }));
  await Promise.all(
    buckets.map(async (b) => {
      const answer = await getJson("/top", { kind: "app", from: b.start, to: b.end, n: 50 });
      for (const item of answer.items || []) b.values.set(String(item.key), total(item));
    }),
  );
  return buckets;
}

async function load(range) {
  const days = await loadCalendar({ from: range.from, to: range.to, group: range.group });
  // To the end of the last day: the current minute's row ends after now, and none lies further on.
  const span = { from: Number(days.from), to: Number(days.end) };
  const [apps, hosts, coverage] = await Promise.all([
    getJson("/top", { kind: "app", ...span, n: 20 }),
    getJson("/top", { kind: "host", ...span, n: 20 }),
    getJson("/coverage", span).catch(() => null),
  ]);
  const buckets = await bucketsOf(days, range.group);
  const next = JSON.stringify([range, apps, hosts, coverage, buckets.map((b) => [b.end, [...b.values]])]);
  if (next === signature) return;
  signature = next;
  showUnavailable(apps.unavailable ? apps : hosts);
  renderTable($("who-apps"), apps, "Application");
  renderTable($("who-hosts"), hosts, "Remote host");
  renderChart($("who-chart"), apps, buckets, range.group);
  const counted = coverage ? coverage.coverage : null;
  const meta = $("who-meta");
  meta.textContent = `This computer's traffic · time counted: ${formatCoverage(counted)}`;
  meta.classList.toggle("part-counted", isPartial(counted));
  renderGaps($("who-gaps"), "Not counted in this range", coverage && coverage.gaps);
}

function choose(range) {
  current = range;
  $("who-from").value = range.from;
  $("who-to").value = range.to;
  signature = "";
  load(range).catch((error) => {
    clear($("who-chart")).append(el("p", { class: "empty error-note", role: "alert", text: `Who used the traffic could not be loaded: ${error.message}` }));
    Poller.onResult(error);
  });
}

function submit(event) {
  event.preventDefault();
  const from = $("who-from").value;
  const to = $("who-to").value;
  if (!isDay(from) || !isDay(to)) return;
  choose({ from: from <= to ? from : to, to: from <= to ? to : from, group: from === to ? 1 : 2 });
}

export function init() {
  for (const button of document.querySelectorAll("#view-who [data-preset]")) button.addEventListener("click", () => choose(PRESETS[button.dataset.preset](calendar.today)));
  $("who-form").addEventListener("submit", submit);
}

export function show() {
  if (!current) choose(PRESETS.today(calendar.today));
  poller.start(true);
}

export function hide() {
  poller.stop();
}
