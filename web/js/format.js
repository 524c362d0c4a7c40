// Amounts, rates and dates as the rest of Kavrin OS writes them: bytes in the steps of the
// server's unit base, two decimals; bits per second in 1000-based units, as line speeds and
// providers count them.

// Each base has its own unit names, so that a label always says which steps it counts in.
const BYTE_UNITS = {
  1000: ["B", "kB", "MB", "GB", "TB", "PB", "EB"],
  1024: ["B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"],
};
const BIT_UNITS = ["bit", "kbit", "Mbit", "Gbit", "Tbit", "Pbit", "Ebit"];

// 1000 unless the configuration says 1024, as the server reads web.unit_base.
let unitBase = 1000;

export function setUnitBase(base) {
  unitBase = Number(base) === 1024 ? 1024 : 1000;
}

export function getUnitBase() {
  return unitBase;
}

// The unit is the largest one not above the amount; the quotient is taken in single precision
// like the server's formatter, so the browser and the server print the same digits.
function scaled(amount, units, base) {
  let step = 0;
  let size = 1;
  while (step < units.length - 1 && amount >= size * base) {
    size *= base;
    step++;
  }
  const quotient = Math.fround(Math.fround(amount) / Math.fround(size));
  return twoDecimals(quotient) + " " + units[step];
}

// Two decimals rounded as the C library does: an exact tie goes to the even digit, where
// toFixed would round it up.
function twoDecimals(value) {
  const hundredths = value * 100;
  const whole = Math.floor(hundredths);
  if (hundredths - whole !== 0.5) return value.toFixed(2);
  return ((whole % 2 === 0 ? whole : whole + 1) / 100).toFixed(2);
}

export function formatAmount(bytes) {
  return scaled(Math.max(0, Number(bytes) || 0), BYTE_UNITS[unitBase], unitBase);
}

// The exact count that a shortened amount stands for, for the title that shows on hover.
export function exactBytes(bytes) {
  const count = Math.max(0, Math.round(Number(bytes) || 0));
  return `${count.toLocaleString()} ${count === 1 ? "byte" : "bytes"}`;
}

// A rate in bytes per second, shown in bytes/s or bits/s by the user's choice.
export function formatRate(bytesPerSecond, inBits) {
  const value = Math.max(0, Number(bytesPerSecond) || 0);
  return inBits ? scaled(value * 8, BIT_UNITS, 1000) + "/s" : scaled(value, BYTE_UNITS[unitBase], unitBase) + "/s";
}

// Axis steps, in bytes per second, that fall on round 1000-based bit rates.
export const BIT_STEPS = [];
for (let size = 1; size <= 1000 ** 5; size *= 1000) {
  for (const m of [1, 2, 5, 10, 20, 50, 100, 200, 500]) BIT_STEPS.push((m * size) / 8);
}

// A chart's axis speaks one unit, the one its top needs: 0, 500 MB, 1000 MB and never 1000 MB
// beside 1.17 GB. Steps are round numbers of that unit.
function axisScale(kind) {
  return kind === "bits" ? { units: BIT_UNITS, base: 1000, factor: 8 } : { units: BYTE_UNITS[unitBase], base: unitBase, factor: 1 };
}
const NICE_STEPS = [0.1, 0.2, 0.25, 0.5, 1, 2, 2.5, 5, 10, 20, 25, 50, 100, 200, 250, 500];

function axisUnit(top, scale) {
  let step = 0;
  let size = 1;
  while (step < scale.units.length - 1 && top * scale.factor >= size * scale.base) {
    size *= scale.base;
    step++;
  }
  return { step, size };
}

// Candidate tick steps in bytes for an axis whose top is top bytes; kind is "bytes" or "bits".
export function axisSteps(top, kind = "bytes") {
  const scale = axisScale(kind);
  const { size } = axisUnit(Math.max(0, Number(top) || 0), scale);
  return NICE_STEPS.map((m) => (m * size) / scale.factor);
}

function decimalsOf(x) {
  for (let d = 0; d < 3; d++) if (Math.abs(Math.round(x * 10 ** d) - x * 10 ** d) < 1e-6) return d;
  return 2;
}

// The labels of ticks (bytes) on an axis whose top is top bytes: one unit, one number of decimals.
export function axisLabels(ticks, top, kind = "bytes", suffix = "") {
  const scale = axisScale(kind);
  const { step, size } = axisUnit(Math.max(0, Number(top) || 0), scale);
  const values = ticks.map((v) => (v * scale.factor) / size);
  const decimals = Math.max(0, ...values.map(decimalsOf));
  return values.map((v) => `${v.toFixed(decimals)} ${scale.units[step]}${suffix}`);
}

// Unit choices for entering a limit in a base (the configured one by default); sizes in bytes.
export function amountUnits(base = unitBase) {
  return BYTE_UNITS[base].slice(0, 5).map((name, step) => ({ name, size: base ** step }));
}

// A unit of either base by its name (kB and KiB never share one).
export function amountUnitNamed(name) {
  return [...amountUnits(1000), ...amountUnits(1024)].find((u) => u.name === name) || null;
}

// The largest unit that divides the amount evenly, so that editing shows the stored limit
// exactly: one of the configured base, else one of the other base (a limit of 10 GiB stays
// 10 GiB when the pages count in 1000s), else bytes.
export function splitAmount(bytes) {
  const amount = Math.max(0, Math.round(Number(bytes) || 0));
  const exact = (base) => amountUnits(base).reverse().find((u) => u.size > 1 && amount >= u.size && amount % u.size === 0);
  const unit = exact(unitBase) || exact(unitBase === 1024 ? 1000 : 1024) || amountUnits()[0];
  return { value: amount / unit.size, unit };
}

function pad(n) {
  return String(n).padStart(2, "0");
}

// yyyy-mm-dd of a local date, the form of the date inputs and the CSV files.
export function isoDate(date) {
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

export function isoTime(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

export function parseIsoDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || "");
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });
const dateTimeFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium", timeStyle: "short" });
const monthFormat = new Intl.DateTimeFormat(undefined, { month: "short", year: "numeric" });
const dayFormat = new Intl.DateTimeFormat(undefined, { weekday: "short", day: "numeric", month: "short" });
const hourFormat = new Intl.DateTimeFormat(undefined, { day: "numeric", month: "short", hour: "2-digit", minute: "2-digit", hourCycle: "h23" });

export function formatDate(seconds) {
  return dateFormat.format(new Date(seconds * 1000));
}

export function formatDateTime(seconds) {
  return dateTimeFormat.format(new Date(seconds * 1000));
}

// The label of a history bucket that starts at the given time, by grouping code.
export function formatBucket(startSeconds, group, endSeconds) {
  const d = new Date(startSeconds * 1000);
  switch (group) {
    case 1:
      return hourFormat.format(d);
    case 2:
      return dayFormat.format(d);
    case 3:
      return monthFormat.format(d);
    case 4:
      return String(d.getFullYear());
    default:
      return `${formatDate(startSeconds)} – ${formatDate(endSeconds - 1)}`;
  }
}
