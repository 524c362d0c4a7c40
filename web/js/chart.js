// What the two charts share: their axes, and the values under the finger where the legend is
// hidden.

import { el, themeColours } from "./dom.js";
import { axisLabels, axisSteps } from "./format.js";

// uPlot axes in the theme's colours: x as the view lays out its labels, y from zero in steps
// that keep one unit (kind and suffix as axisLabels takes them) at the given width. The y labels
// drawn are kept on the chart's box for the browser tests.
export function chartAxes(box, x, { size, kind = "bytes", suffix = "" }) {
  const colours = themeColours();
  const axis = { stroke: colours.muted, grid: { stroke: colours.grid, width: 1 }, ticks: { stroke: colours.grid, width: 1 } };
  return [
    { ...axis, ...x },
    {
      ...axis,
      size,
      incrs: (u, axisIdx, min, max) => axisSteps(max, kind),
      values: (u, ticks) => {
        const texts = axisLabels(ticks, u.scales.y.max, kind, suffix);
        box.dataset.yLabels = JSON.stringify(texts);
        return texts;
      },
    },
  ];
}

let measurer = null;

// The width of a label of the time axis, in CSS pixels.
export function textWidth(text) {
  measurer = measurer || document.createElement("canvas").getContext("2d");
  measurer.font = `12px ${getComputedStyle(document.body).fontFamily}`;
  return measurer.measureText(text).width;
}

// Room right of the plot for half the widest of the labels, which the last one centres on the
// plot's edge: without it the library's default room cuts a long last label short.
export function rightRoom(labels) {
  return Math.ceil(Math.max(0, ...labels.map(textWidth)) / 2) + 4;
}

// Below this width the legend is hidden (see the style sheet); the tip shows the values instead.
const NARROW = "(max-width: 640px)";

// uPlot hooks that show, in a tip beside the cursor or finger, what describe(u, index) returns:
// a title and one line per series.
export function valueTip(box, describe) {
  const tip = el("div", { class: "chart-tip", role: "status" });
  tip.hidden = true;
  const show = (u) => {
    const index = u.cursor.idx;
    if (index == null || !matchMedia(NARROW).matches) {
      tip.hidden = true;
      return;
    }
    const [title, ...lines] = describe(u, index);
    tip.replaceChildren(el("strong", { text: title }), ...lines.map(([colour, text]) => el("div", {}, el("span", { class: "dot", style: { background: colour } }), text)));
    tip.hidden = false;
    const left = u.over.offsetLeft + u.cursor.left;
    const room = box.clientWidth - tip.offsetWidth - 4;
    tip.style.left = Math.max(4, Math.min(room, left + 12)) + "px";
    tip.style.top = Math.max(4, u.over.offsetTop + u.cursor.top - tip.offsetHeight - 12) + "px";
  };
  // A finger moves the cursor as a mouse would, and leaves the values standing when it lifts.
  const follow = (u, event) => {
    const touch = event.touches[0];
    if (!touch) return;
    const rect = u.over.getBoundingClientRect();
    u.setCursor({ left: touch.clientX - rect.left, top: touch.clientY - rect.top });
  };
  return {
    init: [
      (u) => {
        box.append(tip);
        u.over.addEventListener("touchstart", (e) => follow(u, e), { passive: true });
        u.over.addEventListener("touchmove", (e) => follow(u, e), { passive: true });
      },
    ],
    setCursor: [show],
  };
}
