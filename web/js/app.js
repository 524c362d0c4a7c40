// The single page of Kavrin OS: loads the configuration, switches between the views by the
// address's fragment, and keeps the header and the preferences in step.

import * as about from "./about.js";
import * as alerts from "./alerts.js";
import { loadCalendar } from "./calendar.js";
import * as counting from "./counting.js";
import { $, Poller } from "./dom.js";
import * as history from "./history.js";
import * as monitor from "./monitor.js";
import * as settings from "./settings.js";
import { colourFor, isAdmin, loadPrefs, onConfigChange, onPrefsChange, refreshConfig, setPref, state } from "./state.js";
import * as summary from "./summary.js";

const VIEWS = { monitor, summary, history, alerts, settings, about };
const ORDER = Object.keys(VIEWS);
let currentView = null;

function applyTheme() {
  const theme = state.prefs.theme;
  if (theme === "light" || theme === "dark") document.documentElement.dataset.theme = theme;
  else delete document.documentElement.dataset.theme;
}

function applyUnits() {
  const bits = state.prefs.units === "bits";
  $("unit-bytes").setAttribute("aria-pressed", String(!bits));
  $("unit-bits").setAttribute("aria-pressed", String(bits));
}

function applyConfig(config) {
  const name = String(config.serverName ?? "").trim();
  $("server-name").textContent = name;
  document.title = name ? `${name} – Kavrin OS` : "Kavrin OS";
  for (const node of document.querySelectorAll(".admin")) node.hidden = !isAdmin();
}

function viewFromHash() {
  const name = location.hash.replace(/^#/, "");
  return VIEWS[name] ? name : "monitor";
}

function showView(name) {
  if (currentView === name) return;
  if (currentView) {
    VIEWS[currentView].hide();
    $("view-" + currentView).hidden = true;
  }
  currentView = name;
  for (const key of ORDER) {
    const tab = $("tab-" + key);
    const selected = key === name;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
  $("view-" + name).hidden = false;
  if (!document.hidden) VIEWS[name].show();
}

function go(name) {
  if (location.hash !== "#" + name) location.hash = name;
  else showView(name);
}

// Tabs follow the arrow keys; digits pick a view from anywhere that is not a text field.
function onKey(event) {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  const target = event.target;
  if (target.closest && target.closest("[role=tablist]") && (event.key === "ArrowRight" || event.key === "ArrowLeft")) {
    const step = event.key === "ArrowRight" ? 1 : ORDER.length - 1;
    const next = ORDER[(ORDER.indexOf(currentView) + step) % ORDER.length];
    go(next);
    $("tab-" + next).focus();
    event.preventDefault();
    return;
  }
  if (/^(INPUT|SELECT|TEXTAREA)$/.test(target.tagName) || document.querySelector("dialog[open]")) return;
  if (event.key >= "1" && event.key <= String(ORDER.length)) go(ORDER[Number(event.key) - 1]);
  else if (event.key === "p" && currentView === "monitor") monitor.togglePause();
  else if (event.key === "u") setPref("units", state.prefs.units === "bits" ? "bytes" : "bits");
  else return;
  event.preventDefault();
}

function showBanner(text) {
  const banner = $("banner");
  banner.textContent = text;
  banner.hidden = !text;
}

async function start() {
  loadPrefs();
  applyTheme();
  applyUnits();
  onPrefsChange((name) => {
    if (name === "theme") applyTheme();
    if (name === "units") applyUnits();
  });
  $("unit-bytes").addEventListener("click", () => setPref("units", "bytes"));
  $("unit-bits").addEventListener("click", () => setPref("units", "bits"));
  document.addEventListener("keydown", onKey);
  onConfigChange(applyConfig);
  for (;;) {
    try {
      await refreshConfig();
      await loadCalendar();
      showBanner("");
      break;
    } catch (error) {
      showBanner("The Kavrin OS web server cannot be reached; trying again…");
      await new Promise((resolve) => setTimeout(resolve, 3000));
    }
  }
  Poller.onResult = (error) => {
    if (!error) showBanner("");
    else if (error.status) showBanner(error.message);
    else showBanner("The Kavrin OS web server is not answering; trying again…");
  };
  counting.init();
  for (const view of Object.values(VIEWS)) view.init();
  window.addEventListener("hashchange", () => showView(viewFromHash()));
  document.addEventListener("visibilitychange", () => {
    if (!currentView) return;
    if (document.hidden) VIEWS[currentView].hide();
    else VIEWS[currentView].show();
  });
  showView(viewFromHash());
  document.body.dataset.ready = "1";
}

// The browser tests read the monitor's sample count and the filters' colours through this handle.
window.kavrin = { sampleCount: monitor.sampleCount, drawnData: monitor.drawnData, state, colourFor };

start();
