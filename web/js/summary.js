// Summary: today's, yesterday's, this month's, last month's, this year's and all-time totals per
// filter, and where this month is expected to end, from /summary.

import { getJson } from "./api.js";
import { $, clear, el, Poller } from "./dom.js";
import { formatCoverage, isPartial, renderGaps } from "./coverage.js";
import { exactBytes, formatAmount, formatDate } from "./format.js";
import { colourFor, filterById, filterLabel, intervalMs, onConfigChange, state } from "./state.js";

const PERIODS = ["today", "yesterday", "month", "lastMonth", "estimate", "year", "total"];
const LABELS = { today: "Today", yesterday: "Yesterday", month: "This month", lastMonth: "Last month", estimate: "Month estimate", year: "This year", total: "Total" };

let last = null;
const poller = new Poller(poll, () => intervalMs("summaryInterval", 10000));

// Until the first answer the view says that it waits; a failed request is named until one
// succeeds (the last totals stay shown below it).
function showStatus(text, kind) {
  const note = $("summary-status");
  note.textContent = text;
  note.className = `status-note ${kind || ""}`.trim();
  note.hidden = !text;
}

async function poll() {
  if (!last) showStatus("Loading the totals…", "loading");
  try {
    last = await getJson("/summary");
  } catch (error) {
    showStatus(`The totals could not be loaded: ${error.message} Trying again…`, "error-note");
    throw error;
  }
  showStatus("");
  render();
}

// Each list holds one row per filter with traffic in the period; a filter that is absent
// counted nothing.
function amountOf(list, id) {
  let sum = 0;
  for (const row of Array.isArray(list) ? list : []) if (Number(row.fl) === id) sum += Number(row.vl);
  return sum;
}

function amountCell(period, bytes, title = exactBytes(bytes)) {
  return el("td", { class: "num", dataset: { period, bytes: String(bytes), label: LABELS[period] }, title, text: formatAmount(bytes) });
}

// The server forecasts a month only from a day of the filter's history or more.
function estimateCell(id) {
  const rows = (Array.isArray(last.estimate) ? last.estimate : []).filter((row) => Number(row.fl) === id);
  if (!rows.length) return el("td", { class: "num muted", dataset: { period: "estimate", label: LABELS.estimate }, title: "Less than a day of history: no estimate yet", text: "–" });
  const bytes = amountOf(rows, id);
  return amountCell("estimate", bytes, `${exactBytes(bytes)} expected by the end of this month`);
}

// The current window of each alert on the filter: its total, and whose window it is.
function windowCell(list) {
  if (!list.length) return el("td", { class: "num muted", dataset: { period: "window", label: "Alert window" }, text: "–" });
  const bytes = list.reduce((n, w) => n + Number(w.vl), 0);
  const title = list.map((w) => `${w.name}: ${exactBytes(w.vl)} since ${formatDate(Number(w.windowStart))}${Number(w.windowEnd) ? ", until " + formatDate(Number(w.windowEnd)) : ""}`).join("\n");
  const text = list.map((w) => formatAmount(Number(w.vl))).join(" · ");
  return el("td", { class: "num", dataset: { period: "window", bytes: String(bytes), label: "Alert window" }, title, text });
}

function render() {
  if (!last) return;
  const windows = Array.isArray(last.windows) ? last.windows : [];
  document.querySelector("#summary-table th.window-col").hidden = !windows.length;
  const body = clear($("summary-table").tBodies[0]);
  const ids = state.filters.map((f) => f.id);
  // Rows for filters the configuration does not list yet (added since this page was loaded).
  for (const period of PERIODS) {
    for (const row of Array.isArray(last[period]) ? last[period] : []) {
      if (!ids.includes(Number(row.fl))) ids.push(Number(row.fl));
    }
  }
  for (const id of ids) {
    const filter = filterById(id);
    const title = filterLabel(id);
    body.append(
      el(
        "tr",
        { dataset: { fl: String(id) } },
        el(
          "th",
          { scope: "row" },
          el("span", { class: "dot", style: { background: colourFor(id) } }),
          title,
          filter && filter.name && filter.name !== title ? el("span", { class: "sub", text: filter.name }) : null,
        ),
        PERIODS.map((period) => (period === "estimate" ? estimateCell(id) : amountCell(period, amountOf(last[period], id)))),
        windows.length ? windowCell(windows.filter((w) => Number(w.fl) === id)) : null,
      ),
    );
  }
  if (!ids.length) body.append(el("tr", {}, el("td", { colspan: PERIODS.length + (windows.length ? 2 : 1), class: "empty-note", text: "No filters are set up." })));
  renderCoverage(body, windows.length > 0);
  const since = Number(last.since);
  $("summary-meta").textContent = since > 0 ? `Counting since ${formatDate(since)}` : "Nothing has been counted yet.";
  const hosts = Array.isArray(last.hosts) ? last.hosts : [];
  $("summary-hosts").textContent = hosts.length ? `Also holds the traffic of ${hosts.join(", ")}.` : "";
}

// How much of each period this computer counted; nothing while that is not known (a history
// kept before the capture recorded it).
function renderCoverage(body, withWindows) {
  const coverage = last.coverage || {};
  if (coverage.total == null) {
    $("summary-gaps").replaceChildren();
    return;
  }
  body.append(
    el(
      "tr",
      { class: "coverage" },
      el("th", { scope: "row", text: "Time counted" }),
      PERIODS.map((period) => {
        const value = coverage[period];
        const partial = isPartial(value);
        return el("td", {
          class: partial ? "num part-counted" : "num",
          dataset: { period, coverage: value == null ? "" : String(value), label: LABELS[period] },
          title: partial ? "The meter was not counting for part of this period" : null,
          text: formatCoverage(value),
        });
      }),
      withWindows ? el("td", { class: "num muted", text: "–" }) : null,
    ),
  );
  renderGaps($("summary-gaps"), "Not counted this month", last.gaps);
}

export function init() {
  onConfigChange(render);
}

export function show() {
  poller.start();
}

export function hide() {
  poller.stop();
}
