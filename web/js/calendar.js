// The server's calendar: the time zone its days, months and years are cut in, today's date
// there and the buckets of a range of days. The browser computes no boundaries in its own zone;
// what it does with dates is arithmetic on yyyy-mm-dd texts, which belong to no zone.

import { getJson } from "./api.js";
import { $ } from "./dom.js";
import { useDateZone } from "./format.js";

export const calendar = { zone: "", now: 0, today: "" };

function browserZone() {
  return Intl.DateTimeFormat().resolvedOptions().timeZone;
}

// The zone is named beside the server's name when it is not this browser's.
function showZone() {
  const box = $("calendar-zone");
  const differs = Boolean(calendar.zone) && calendar.zone !== browserZone();
  box.hidden = !differs;
  box.textContent = differs ? `Days in ${calendar.zone} time` : "";
  box.title = differs ? `Days, months and years are those of the server's time zone, ${calendar.zone}; this browser is in ${browserZone()}.` : "";
}

// With from, to (yyyy-mm-dd) and group, the answer also holds the range's first second (from),
// the start of its last day (to), its end and the ends of its buckets up to the one holding now.
export async function loadCalendar(params) {
  const answer = await getJson("/calendar", params);
  const zone = String(answer.zone ?? "");
  if (zone !== calendar.zone) {
    calendar.zone = zone;
    useDateZone(zone);
    showZone();
  }
  calendar.now = Number(answer.now);
  calendar.today = String(answer.today ?? "");
  return answer;
}

function dateOf(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text || "");
  if (!m) return null;
  const d = new Date(Date.UTC(Number(m[1]), Number(m[2]) - 1, Number(m[3])));
  return textOf(d) === text ? d : null;
}

function textOf(date) {
  return date.toISOString().slice(0, 10);
}

export function isDay(text) {
  return dateOf(text) !== null;
}

export function addDays(text, days) {
  const d = dateOf(text);
  d.setUTCDate(d.getUTCDate() + days);
  return textOf(d);
}

// The first day of the month that lies monthsBack months before the one of the date.
export function monthStart(text, monthsBack = 0) {
  const d = dateOf(text);
  return textOf(new Date(Date.UTC(d.getUTCFullYear(), d.getUTCMonth() - monthsBack, 1)));
}
