// Coverage in the views: how much of a period the capture counted, and the stretches it missed.

import { el } from "./dom.js";
import { formatDateTime } from "./format.js";

// A fraction as a percentage with one decimal, rounded down so that any missed second shows
// below 100%; null or a negative number is not known.
export function formatCoverage(fraction) {
  if (fraction == null || Number(fraction) < 0) return "unknown";
  return `${(Math.floor(Number(fraction) * 1000) / 10).toFixed(1)}%`;
}

export function isPartial(fraction) {
  return fraction != null && Number(fraction) >= 0 && Number(fraction) < 1;
}

// The largest unit of a length of time and the next one: "2 d 3 h", "5 min 2 s", "30 s".
export function formatDuration(seconds) {
  const units = [[86400, "d"], [3600, "h"], [60, "min"], [1, "s"]];
  let i = 0;
  while (i < units.length - 1 && seconds < units[i][0]) i++;
  let text = `${Math.floor(seconds / units[i][0])} ${units[i][1]}`;
  if (i < units.length - 1) {
    const rest = Math.floor((seconds % units[i][0]) / units[i + 1][0]);
    if (rest) text += ` ${rest} ${units[i + 1][1]}`;
  }
  return text;
}

// The stretches as a titled list in the box, or nothing when there is none.
export function renderGaps(box, title, gaps) {
  box.replaceChildren();
  const list = Array.isArray(gaps) ? gaps : [];
  if (!list.length) return;
  box.append(
    el("p", { class: "gaps-title", text: title }),
    el(
      "ul",
      { class: "gaps" },
      list.map((g) =>
        el("li", {
          dataset: { start: String(g.start), end: String(g.end), missing: String(g.missing) },
          text: `${formatDateTime(Number(g.start))} – ${formatDateTime(Number(g.end))}: ${formatDuration(Number(g.missing))} not counted`,
        }),
      ),
    ),
  );
}
