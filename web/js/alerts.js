// Alerts: how far each alert has got (/alert?action=status) and, with the admin right, the
// editor that creates, changes and deletes them.

import { getJson, unsendableChar } from "./api.js";
import { $, clear, el, Poller, toast } from "./dom.js";
import { amountUnitNamed, amountUnits, exactBytes, formatAmount, formatDate, formatDateTime, formatHourOfDay, getUnitBase, splitAmount } from "./format.js";
import { filterLabel, intervalMs, isAdmin, onConfigChange, state } from "./state.js";

const WEEKDAYS = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const MONTHS = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
const PART_NAMES = ["Year", "Month", "Day", "Weekday", "Hour"];
const PART_HINTS = ["e.g. 2027 or *", "1-12", "1-31", "0-6, 0 = Sunday", "0-23"];

// Times that count, in the order yr, mn, dy, wk, hr; an hour matches the samples that start in it.
const PERIOD_PRESETS = [
  { id: "weekday-evenings", label: `Weekday evenings (${formatHourOfDay(18)}–${formatHourOfDay(0)})`, parts: ["*", "*", "*", "1-5", "18-23"] },
  { id: "weekday-days", label: `Weekday working hours (${formatHourOfDay(9)}–${formatHourOfDay(17)})`, parts: ["*", "*", "*", "1-5", "9-16"] },
  { id: "weekends", label: "Weekends", parts: ["*", "*", "*", "0,6", "*"] },
  { id: "evenings", label: `Every evening (${formatHourOfDay(18)}–${formatHourOfDay(0)})`, parts: ["*", "*", "*", "*", "18-23"] },
  { id: "nights", label: `Nights (${formatHourOfDay(0)}–${formatHourOfDay(7)})`, parts: ["*", "*", "*", "*", "0-6"] },
];

let alerts = [];
let signature = "";
let editing = null;
const poller = new Poller(load, () => intervalMs("alertsInterval", 10000));

async function load() {
  const [list, status] = await Promise.all([getJson("/alert", { action: "list" }), getJson("/alert", { action: "status" })]);
  const byId = new Map((Array.isArray(status) ? status : []).map((s) => [Number(s.id), s]));
  const next = JSON.stringify([list, status]);
  if (next === signature) return;
  signature = next;
  alerts = (Array.isArray(list) ? list : []).map((a) => ({ ...a, status: byId.get(Number(a.id)) || null }));
  render();
}

function ordinal(n) {
  const s = ["th", "st", "nd", "rd"];
  const v = n % 100;
  return n + (s[(v - 20) % 10] || s[v] || s[0]);
}

const isNumber = (t) => /^\d+$/.test(t);

// The counting start in words for the patterns the editor makes; other patterns as they are.
function describeBound(parts) {
  const [, mn, dy, wk, hr] = parts;
  // Only the editor's patterns have a single hour to name.
  const at = () => " at " + formatHourOfDay(Number(hr));
  switch (boundKindOf(parts)) {
    case "monthly":
      return `the ${ordinal(Number(dy))} of every month${at()}`;
    case "weekly":
      return `every ${WEEKDAYS[Number(wk)]}${at()}`;
    case "daily":
      return `every day${at()}`;
    case "yearly":
      return `every ${Number(dy)} ${MONTHS[Number(mn) - 1]}${at()}`;
    default:
      return "the pattern " + patternText(parts);
  }
}

function patternText(parts) {
  return parts.map((p, i) => `${PART_NAMES[i].toLowerCase()} ${p}`).join(", ");
}

function describePeriod(parts) {
  const preset = PERIOD_PRESETS.find((p) => p.parts.every((v, i) => v === parts[i]));
  return preset ? preset.label.replace(/ \(.*\)$/, "").toLowerCase() : patternText(parts);
}

// Where the window runs, where it is expected to end and what each remaining day may use. A
// forecast without a day of history behind it is not shown.
function forecastLine(status, limit) {
  const start = Number(status?.windowStart ?? 0);
  const end = Number(status?.windowEnd ?? 0);
  if (!start) return null;
  const parts = [end ? `window ${formatDate(start)} – ${formatDate(end)}` : `window since ${formatDate(start)}`];
  if (end) {
    const forecast = Number(status.forecast ?? 0);
    const known = Number(status.forecastKnown ?? 1) !== 0;
    parts.push(
      known
        ? el("span", { class: "forecast", dataset: { bytes: String(forecast) }, title: exactBytes(forecast), text: `expected ${formatAmount(forecast)} at its end` })
        : el("span", { class: "forecast unknown", text: "forecast: not enough history yet" }),
    );
    const crossAt = Number(status.crossAt ?? 0);
    if (crossAt) parts.push(el("span", { class: "cross-at", dataset: { ts: String(crossAt) }, text: `limit reached about ${formatDateTime(crossAt)}` }));
    const perDay = Number(status.perDayLeft ?? 0);
    const current = Number(status.current ?? 0);
    parts.push(
      current >= limit
        ? el("span", { class: "per-day", dataset: { bytes: "0" }, text: "nothing left" })
        : el("span", { class: "per-day", dataset: { bytes: String(perDay) }, title: exactBytes(perDay), text: `${formatAmount(perDay)} a day left` }),
    );
  }
  const line = el("div", { class: "muted small window" });
  parts.forEach((part, i) => line.append(i ? " · " : "", part));
  return line;
}

// Cards are rebuilt when anything changed; the button that had the focus gets it back.
function render() {
  const focused = document.activeElement?.closest?.("article.alert[data-id]");
  const focusKey = focused ? [focused.dataset.id, document.activeElement.className] : null;
  const box = clear($("alert-list"));
  try {
    fillList(box);
  } finally {
    if (focusKey) box.querySelector(`article.alert[data-id="${CSS.escape(focusKey[0])}"] button.${focusKey[1].split(" ").pop()}`)?.focus();
  }
}

function fillList(box) {
  if (!alerts.length) {
    box.append(
      el("p", { class: "panel empty-note", text: isAdmin() ? "No alerts yet. Create one to see how much of a monthly allowance is used." : "No alerts are set up." }),
    );
    return;
  }
  for (const alert of alerts) box.append(alertCard(alert));
}

function alertCard(alert) {
  const current = Number(alert.status?.current ?? 0);
  const limit = Number(alert.status?.limit ?? alert.amount);
  const percent = limit > 0 ? (current * 100) / limit : current > 0 ? Infinity : 0;
  const level = percent > 100 ? "over" : percent >= 80 ? "near" : "";
  const periods = Array.isArray(alert.periods) ? alert.periods : [];
  const bound = Array.isArray(alert.bound) ? alert.bound.map(String) : ["*", "*", "*", "*", "*"];
  const shownPercent = Number.isFinite(percent) ? percent.toFixed(percent < 10 ? 1 : 0) + "%" : "over";
  return el(
    "article",
    { class: `panel alert ${level} ${Number(alert.active) ? "" : "inactive"}`, dataset: { id: String(alert.id) } },
    el(
      "div",
      {},
      el("div", { class: "title" }, el("span", { class: "name", text: String(alert.name ?? "") }), Number(alert.active) ? null : el("span", { class: "badge", text: "inactive" })),
      el("div", {
        class: "desc",
        text:
          `${filterLabel(alert.filter)} · counted from ${describeBound(bound)}` +
          (periods.length ? " · only " + periods.map((p) => describePeriod(p.map(String))).join(", ") : ""),
      }),
    ),
    el(
      "div",
      { class: "amounts" },
      el("span", { class: "current", dataset: { bytes: String(current) }, title: exactBytes(current), text: formatAmount(current) }),
      " of ",
      el("span", { class: "limit", dataset: { bytes: String(limit) }, title: exactBytes(limit), text: formatAmount(limit) }),
      el("div", { class: "muted small percent", text: shownPercent }),
    ),
    forecastLine(alert.status, limit),
    el(
      "div",
      {
        class: "bar",
        role: "progressbar",
        "aria-label": `${String(alert.name ?? "")}: ${shownPercent} of the limit`,
        "aria-valuemin": 0,
        "aria-valuemax": 100,
        "aria-valuenow": Math.min(100, Math.round(Number.isFinite(percent) ? percent : 100)),
      },
      el("span", { style: { width: Math.min(100, Number.isFinite(percent) ? percent : 100) + "%" } }),
    ),
    isAdmin()
      ? el(
          "div",
          { class: "actions" },
          el("button", { type: "button", class: "edit", text: "Edit", onclick: () => openEditor(alert) }),
          el("button", { type: "button", class: "danger delete", text: armedId === alert.id ? "Press again to delete" : "Delete", onclick: (e) => confirmDelete(e.currentTarget, alert) }),
        )
      : null,
  );
}

// A second press within a few seconds deletes: no modal prompt in the way of the keyboard.
let armedId = null;
let armTimer = null;

function confirmDelete(button, alert) {
  clearTimeout(armTimer);
  if (armedId === alert.id) {
    armedId = null;
    remove(alert);
    return;
  }
  armedId = alert.id;
  button.textContent = "Press again to delete";
  armTimer = setTimeout(() => {
    armedId = null;
    render();
  }, 4000);
}

async function remove(alert) {
  try {
    await getJson("/alert", { action: "delete", id: alert.id });
    toast(`Deleted “${alert.name}”.`);
  } catch (error) {
    toast(error.message);
  }
  poller.now();
}

// Pattern part texts: *, a relative -N, or a list of values and ranges A-B with A <= B.
function partIsValid(text) {
  if (text === "*" || /^-\d+$/.test(text)) return true;
  if (!/^\d+(-\d+)?(,\d+(-\d+)?)*$/.test(text)) return false;
  return text.split(",").every((item) => {
    const [a, b] = item.split("-").map(Number);
    return b === undefined || a <= b;
  });
}

function patternInputs(values, prefix) {
  return PART_NAMES.map((name, i) =>
    el("label", {}, name, el("input", { type: "text", value: values[i], "data-part": String(i), "aria-label": `${prefix} ${name.toLowerCase()}`, placeholder: PART_HINTS[i], autocomplete: "off", spellcheck: "false" })),
  );
}

function readPattern(box) {
  return [...box.querySelectorAll("input[data-part]")].map((input) => input.value.trim() || "*");
}

function periodRow(parts) {
  const preset = PERIOD_PRESETS.find((p) => p.parts.every((v, i) => v === parts[i]));
  const select = el(
    "select",
    { "aria-label": "Time that counts" },
    PERIOD_PRESETS.map((p) => el("option", { value: p.id, text: p.label })),
    el("option", { value: "custom", text: "Custom pattern" }),
  );
  select.value = preset ? preset.id : "custom";
  const custom = el("div", { class: "pattern" }, patternInputs(parts, "Time"));
  custom.hidden = select.value !== "custom";
  const row = el(
    "div",
    { class: "period" },
    el("label", {}, "Time", select),
    el("button", { type: "button", class: "danger", text: "Remove", onclick: () => row.remove() }),
    custom,
  );
  select.addEventListener("change", () => {
    custom.hidden = select.value !== "custom";
    const chosen = PERIOD_PRESETS.find((p) => p.id === select.value);
    if (chosen) custom.querySelectorAll("input[data-part]").forEach((input, i) => (input.value = chosen.parts[i]));
  });
  return row;
}

function readPeriods() {
  return [...$("alert-periods").querySelectorAll(".period")].map((row) => {
    const chosen = PERIOD_PRESETS.find((p) => p.id === row.querySelector("select").value);
    return chosen ? chosen.parts : readPattern(row.querySelector(".pattern"));
  });
}

// The editor's kind for a stored pattern; anything its fields cannot show exactly is custom.
function boundKindOf(parts) {
  const [yr, mn, dy, wk, hr] = parts;
  const within = (t, min, max) => isNumber(t) && Number(t) >= min && Number(t) <= max;
  if (yr !== "*" || !within(hr, 0, 23)) return "custom";
  if (mn === "*" && within(dy, 1, 31) && wk === "*") return "monthly";
  if (mn === "*" && dy === "*" && within(wk, 0, 6)) return "weekly";
  if (mn === "*" && dy === "*" && wk === "*") return "daily";
  if (within(mn, 1, 12) && within(dy, 1, 31) && wk === "*") return "yearly";
  return "custom";
}

// Switching to a custom pattern starts from what the simple fields said.
let shownKind = "monthly";

function onBoundKind() {
  const kind = $("alert-bound-kind").value;
  if (kind === "custom" && shownKind !== "custom") {
    const parts = readBound(shownKind);
    $("alert-bound-custom").querySelectorAll("input[data-part]").forEach((input, i) => (input.value = parts[i]));
  }
  showBoundFields();
}

function showBoundFields() {
  const kind = $("alert-bound-kind").value;
  shownKind = kind;
  for (const node of $("alert-form").querySelectorAll("[data-for]")) node.hidden = !node.dataset.for.split(" ").includes(kind);
}

function readBound(kind = $("alert-bound-kind").value) {
  const day = $("alert-bound-day").value.trim();
  const hour = $("alert-bound-hour").value.trim();
  switch (kind) {
    case "monthly":
      return ["*", "*", day, "*", hour];
    case "weekly":
      return ["*", "*", "*", $("alert-bound-weekday").value, hour];
    case "daily":
      return ["*", "*", "*", "*", hour];
    case "yearly":
      return ["*", $("alert-bound-month").value, day, "*", hour];
    default:
      return readPattern($("alert-bound-custom"));
  }
}

function openEditor(alert) {
  editing = alert || null;
  $("alert-dialog-title").textContent = alert ? "Edit alert" : "New alert";
  $("alert-error").textContent = "";
  const filterSelect = clear($("alert-filter"));
  for (const f of state.filters) filterSelect.append(el("option", { value: String(f.id), text: filterLabel(f.id) }));
  $("alert-name").value = alert ? String(alert.name ?? "") : "";
  $("alert-active").checked = alert ? Number(alert.active) === 1 : true;
  // A filter removed since keeps its id, so saving does not move the alert to another filter.
  if (alert && !state.filters.some((f) => f.id === Number(alert.filter))) {
    filterSelect.append(el("option", { value: String(alert.filter), text: `Filter ${alert.filter} (removed)` }));
  }
  if (alert) filterSelect.value = String(alert.filter);
  const amount = splitAmount(alert ? Number(alert.amount) : 10 * getUnitBase() ** 3);
  fillUnits(amount.unit);
  $("alert-amount").value = String(amount.value);
  $("alert-unit").value = amount.unit.name;
  const bound = alert && Array.isArray(alert.bound) ? alert.bound.map(String) : ["*", "*", "1", "*", "0"];
  const kind = boundKindOf(bound);
  $("alert-bound-kind").value = kind;
  $("alert-bound-day").value = isNumber(bound[2]) ? bound[2] : "1";
  $("alert-bound-month").value = isNumber(bound[1]) ? String(Number(bound[1])) : "1";
  $("alert-bound-weekday").value = isNumber(bound[3]) ? String(Number(bound[3])) : "1";
  $("alert-bound-hour").value = isNumber(bound[4]) && Number(bound[4]) < 24 ? String(Number(bound[4])) : "0";
  clear($("alert-bound-custom")).append(...patternInputs(bound, "Start"));
  showBoundFields();
  const periods = clear($("alert-periods"));
  for (const p of alert && Array.isArray(alert.periods) ? alert.periods : []) periods.append(periodRow(p.map(String)));
  $("alert-dialog").showModal();
  $("alert-name").focus();
}

// The units of the configured base, and the unit of the other base that a stored limit is an
// exact number of, so that saving an alert unchanged keeps its limit to the byte.
function fillUnits(shown) {
  const units = amountUnits();
  if (!units.some((u) => u.name === shown.name)) units.push(shown);
  clear($("alert-unit")).append(...units.map((u) => el("option", { value: u.name, text: u.name })));
}

function inRange(text, min, max) {
  return /^\d+$/.test(text) && Number(text) >= min && Number(text) <= max;
}

// Everything the server would refuse, or store in a form that means something else, is caught
// here with a message beside the field.
function validate(name, amount, bound, periods) {
  if (!name) return "Give the alert a name.";
  const bad = unsendableChar(name);
  if (bad) return `The name cannot contain the character ${JSON.stringify(bad)}.`;
  if (!$("alert-filter").value) return "Choose the filter whose traffic counts.";
  if (!Number.isFinite(amount) || amount < 0) return "Enter the limit as a number.";
  if (amount > Number.MAX_SAFE_INTEGER) return getUnitBase() === 1024 ? "Enter a limit below 8 PiB." : "Enter a limit below 9 PB.";
  const kind = $("alert-bound-kind").value;
  if (kind !== "custom" && !inRange(bound[4], 0, 23)) return "The hour is a number from 0 to 23.";
  if ((kind === "monthly" || kind === "yearly") && !inRange(bound[2], 1, 31)) return "The day is a number from 1 to 31.";
  for (const pattern of [bound, ...periods]) {
    if (pattern.length !== PART_NAMES.length) return "A pattern needs all five parts.";
    const wrong = pattern.findIndex((part) => !partIsValid(part));
    if (wrong >= 0) return `${PART_NAMES[wrong]} “${pattern[wrong]}” is not *, a number, a range such as 1-5, or a list such as 0,6.`;
  }
  return null;
}

function patternParam(parts) {
  return "[" + parts.map((p) => `'${p}'`).join(",") + "]";
}

async function save(event) {
  event.preventDefault();
  const name = $("alert-name").value.trim();
  const unit = amountUnitNamed($("alert-unit").value) || amountUnits()[0];
  const amount = Math.round(Number($("alert-amount").value) * unit.size);
  const bound = readBound();
  const periods = readPeriods();
  const problem = $("alert-amount").value.trim() === "" ? "Enter the limit as a number." : validate(name, amount, bound, periods);
  if (problem) {
    $("alert-error").textContent = problem;
    return;
  }
  const params = {
    action: editing ? "update" : "create",
    ...(editing ? { id: editing.id } : {}),
    name,
    active: $("alert-active").checked ? 1 : 0,
    filter: $("alert-filter").value,
    amount,
    bound: patternParam(bound),
    periods: "[" + periods.map(patternParam).join(",") + "]",
  };
  $("alert-save").disabled = true;
  try {
    await getJson("/alert", params);
    $("alert-dialog").close();
    toast(editing ? `Saved “${name}”.` : `Created “${name}”.`);
    poller.now();
  } catch (error) {
    const refused = error.status === 400 || error.status === 500;
    $("alert-error").textContent = error.reason || (refused ? "The server did not accept this alert." : error.message);
  } finally {
    $("alert-save").disabled = false;
  }
}

export function init() {
  $("alert-bound-month").append(...MONTHS.map((m, i) => el("option", { value: String(i + 1), text: m })));
  $("alert-bound-weekday").append(...WEEKDAYS.map((d, i) => el("option", { value: String(i), text: d })));
  $("alert-bound-weekday").value = "1";
  $("alert-bound-hour").append(...Array.from({ length: 24 }, (_, h) => el("option", { value: String(h), text: formatHourOfDay(h) })));
  $("alert-bound-kind").addEventListener("change", onBoundKind);
  $("alert-new").addEventListener("click", () => openEditor(null));
  $("alert-cancel").addEventListener("click", () => $("alert-dialog").close());
  $("alert-period-add").addEventListener("click", () => {
    const row = periodRow(PERIOD_PRESETS[0].parts);
    $("alert-periods").append(row);
    row.querySelector("select").focus();
  });
  $("alert-form").addEventListener("submit", save);
  // An error speaks of the fields as they were: once one changes it no longer applies.
  $("alert-form").addEventListener("input", () => ($("alert-error").textContent = ""));
  $("alert-form").addEventListener("change", () => ($("alert-error").textContent = ""));
  onConfigChange(render);
}

export function show() {
  poller.start();
}

export function hide() {
  poller.stop();
}
