// Small DOM helpers. Text always goes in as text nodes: names from the server are never markup.

export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "dataset") Object.assign(node.dataset, value);
    else if (key === "style") Object.assign(node.style, value);
    else if (key.startsWith("on")) node.addEventListener(key.slice(2), value);
    else node.setAttribute(key, value === true ? "" : String(value));
  }
  append(node, children);
  return node;
}

function append(node, children) {
  for (const child of children) {
    if (child === undefined || child === null || child === false) continue;
    if (Array.isArray(child)) append(node, child);
    else node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
}

export function $(id) {
  return document.getElementById(id);
}

export function clear(node) {
  node.replaceChildren();
  return node;
}

// Repeats a task while its view is shown: the next run is planned when the last one is done,
// so a slow server never gets overlapping requests.
export class Poller {
  constructor(task, periodMs) {
    this.task = task;
    this.periodMs = periodMs;
    this.timer = null;
    this.active = false;
    this.busy = false;
    this.again = false;
  }

  // Told of every run's outcome (null or the error), for the page's connection banner.
  static onResult = () => {};

  // With later set, the first run waits one period (the view has just loaded its data).
  start(later) {
    if (this.active) return;
    this.active = true;
    if (this.busy) return;
    if (later) this.timer = setTimeout(() => this.run(), Math.max(250, this.periodMs()));
    else this.run();
  }

  stop() {
    this.active = false;
    clearTimeout(this.timer);
    this.timer = null;
  }

  // Runs the task at once (after a change), or right after the run in progress.
  now() {
    if (this.busy) {
      this.again = true;
      return;
    }
    clearTimeout(this.timer);
    this.run();
  }

  async run() {
    this.timer = null;
    this.busy = true;
    try {
      await this.task();
      Poller.onResult(null);
    } catch (error) {
      Poller.onResult(error);
    } finally {
      this.busy = false;
    }
    if (this.again) {
      this.again = false;
      this.run();
    } else if (this.active) {
      this.timer = setTimeout(() => this.run(), Math.max(250, this.periodMs()));
    }
  }
}

let toastTimer = null;
export function toast(message) {
  const box = $("toast");
  box.textContent = message;
  box.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => box.classList.remove("show"), 2600);
}

// The colours of the axes and grid as the current theme sets them.
export function themeColours() {
  const style = getComputedStyle(document.documentElement);
  return {
    fg: style.getPropertyValue("--fg").trim(),
    muted: style.getPropertyValue("--muted").trim(),
    grid: style.getPropertyValue("--grid").trim(),
    line: style.getPropertyValue("--line").trim(),
  };
}

// Where the chart library did not load (a web folder without its lib/ folder), the chart's
// place says so instead of staying blank; true when that is the case.
export function chartLibraryMissing(box) {
  if (window.uPlot) return false;
  if (!box.querySelector(".chart-missing")) {
    clear(box).append(
      el("p", {
        class: "empty chart-missing",
        role: "alert",
        text: "The chart cannot be drawn: the chart library /lib/uPlot.iife.min.js did not load. The server's web folder (web.dir) must be the built one, which holds lib/.",
      }),
    );
  }
  return true;
}
