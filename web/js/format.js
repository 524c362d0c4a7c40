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
  return `${formatCount(count)} ${count === 1 ? "byte" : "bytes"}`;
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

export function isoTime(date) {
  return `${pad(date.getHours())}:${pad(date.getMinutes())}:${pad(date.getSeconds())}`;
}

// The pages' words are English, so their dates and numbers are written in English too: in the
// browser's own locale where that is an English one, else in English with the clock of the
// browser's locale (a German browser reads "Jan 2, 2027, 20:40"). One locale for every text
// keeps one clock on a screen.
function pageLocale() {
  const preferred = (typeof navigator !== "undefined" && navigator.language) || "en";
  try {
    if (/^en(-|$)/i.test(preferred)) return Intl.DateTimeFormat.supportedLocalesOf(preferred)[0] || "en";
    const cycle = new Intl.DateTimeFormat(preferred, { hour: "numeric" }).resolvedOptions().hourCycle;
    return cycle ? `en-u-hc-${cycle}` : "en";
  } catch {
    return "en";
  }
}
const LOCALE = pageLocale();

// A count as the pages write numbers: 1,234,567.
export function formatCount(value) {
  return Number(value).toLocaleString(LOCALE);
}

// Dates are shown in the server's time zone, the one its days, months and years are cut in; a
// zone this browser does not know leaves its own.
let dateZone;

function zoned(options) {
  try {
    return new Intl.DateTimeFormat(LOCALE, { ...options, timeZone: dateZone });
  } catch {
    return new Intl.DateTimeFormat(LOCALE, options);
  }
}

// Every time of day has the same form, two-digit hours in the locale's cycle; the forms named
// "…Year" are for ranges that span years, where a day needs its year.
const CLOCK = { hour: "2-digit", minute: "2-digit" };
const DATE_FORMATS = {
  date: { dateStyle: "medium" },
  dateTime: { year: "numeric", month: "short", day: "numeric", ...CLOCK },
  month: { month: "short", year: "numeric" },
  day: { weekday: "short", day: "numeric", month: "short" },
  dayYear: { weekday: "short", day: "numeric", month: "short", year: "numeric" },
  hour: { day: "numeric", month: "short", ...CLOCK },
  hourYear: { day: "numeric", month: "short", year: "numeric", ...CLOCK },
  year: { year: "numeric" },
  weekdayDay: { weekday: "short", day: "numeric" },
  clock: CLOCK,
  clockSeconds: { ...CLOCK, second: "2-digit" },
  parts: { year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", hourCycle: "h23" },
};
let formats = {};

export function useDateZone(zone) {
  dateZone = zone || undefined;
  formats = Object.fromEntries(Object.entries(DATE_FORMATS).map(([name, options]) => [name, zoned(options)]));
}
useDateZone();

export function formatDateIn(name, seconds) {
  return formats[name].format(new Date(seconds * 1000));
}

function zoneParts(seconds) {
  const parts = {};
  for (const p of formats.parts.formatToParts(new Date(seconds * 1000))) parts[p.type] = p.value;
  return parts;
}

// yyyy-mm-dd of the day that holds the time, the form of the date inputs and the CSV files.
export function isoDay(seconds) {
  const p = zoneParts(seconds);
  return `${p.year}-${p.month}-${p.day}`;
}

// The hour of the day (0-23) that holds the time.
export function hourOfDay(seconds) {
  return Number(zoneParts(seconds).hour) % 24;
}

export function formatDate(seconds) {
  return formatDateIn("date", seconds);
}

export function formatDateTime(seconds) {
  return formatDateIn("dateTime", seconds);
}

// The time of day, with or without its seconds.
export function formatClock(seconds, withSeconds = true) {
  return formatDateIn(withSeconds ? "clockSeconds" : "clock", seconds);
}

// The start of an hour of any day (0-23), as the clock is written elsewhere.
const hourClock = new Intl.DateTimeFormat(LOCALE, { ...CLOCK, timeZone: "UTC" });
export function formatHourOfDay(hour) {
  return hourClock.format(new Date(Date.UTC(2000, 0, 1, hour)));
}

// The year (a number) of the server's calendar that holds the time.
export function yearOf(seconds) {
  return Number(zoneParts(seconds).year);
}

// The label of a history bucket that starts at the given time, by grouping code; withYear
// names the year of an hour or a day too.
export function formatBucket(startSeconds, group, endSeconds, withYear = false) {
  switch (group) {
    case 1:
      return formatDateIn(withYear ? "hourYear" : "hour", startSeconds);
    case 2:
      return formatDateIn(withYear ? "dayYear" : "day", startSeconds);
    case 3:
      return formatDateIn("month", startSeconds);
    case 4:
      return formatDateIn("year", startSeconds);
    default:
      return `${formatDate(startSeconds)} – ${formatDate(endSeconds - 1)}`;
  }
}
