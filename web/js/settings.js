// Settings: the web server's own settings through /config (changed only with the admin right),
// and the preferences that this browser keeps for itself.

import { getJson, unsendableChar } from "./api.js";
import { $, clear, el, toast } from "./dom.js";
import * as filters from "./filters.js";
import { colourFor, filterLabel, isAdmin, onConfigChange, onPrefsChange, refreshConfig, setPref, state } from "./state.js";

const INTERVALS = ["monitorInterval", "summaryInterval", "historyInterval", "alertsInterval"];

function intervalInput(member) {
  return document.querySelector(`#settings-form input[data-member="${member}"]`);
}

function fill() {
  const config = state.config;
  const admin = isAdmin();
  $("settings-readonly").hidden = admin;
  $("set-server-name").value = String(config.serverName ?? "");
  $("set-unit-base").value = String(config.unitBase) === "1024" ? "1024" : "1000";
  $("set-rss-host").value = String(config.rssHost ?? "");
  $("set-rss-freq").value = String(config.rssFreq) === "2" ? "2" : "1";
  $("set-rss-items").value = String(config.rssItems ?? 10);
  // The notification settings are only sent to administrators.
  $("set-alert-notices").hidden = !admin;
  $("set-alert-levels").value = String(config.alertLevels ?? "");
  $("set-alert-command").value = String(config.alertCommand ?? "");
  $("set-alert-webhook").value = String(config.alertWebhook ?? "");
  for (const member of INTERVALS) {
    const input = intervalInput(member);
    input.min = String(Number(config[member + "Min"]) / 1000);
    input.max = String(Number(config[member + "Max"]) / 1000);
    input.value = String(Number(config[member]) / 1000);
  }
  const colours = clear($("set-colours"));
  for (const f of state.filters) {
    // Only this computer's filters can be given a colour; the others keep the default.
    if (!f.local) continue;
    colours.append(
      el("label", {}, el("input", { type: "color", value: colourFor(f.id), dataset: { name: f.name }, "aria-label": `Colour of ${filterLabel(f.id)}` }), filterLabel(f.id)),
    );
  }
  for (const input of $("settings-form").querySelectorAll("input, select")) input.disabled = !admin;
}

// The changed settings as /config parameters, each checked by the rule the server applies.
function changes() {
  const config = state.config;
  const params = {};
  const texts = [
    ["web.server_name", $("set-server-name"), config.serverName, "The server name"],
    ["web.rss.host", $("set-rss-host"), config.rssHost, "The feed's host name"],
  ];
  for (const [key, input, old, label] of texts) {
    const value = input.value.trim();
    if (value === String(old ?? "")) continue;
    if (value.length > 32) throw new Error(`${label} can have at most 32 characters.`);
    const bad = /[<>]/.test(value) ? value.match(/[<>]/)[0] : unsendableChar(value);
    if (bad) throw new Error(`${label} cannot contain the character ${JSON.stringify(bad)}.`);
    params[key] = value;
  }
  for (const member of INTERVALS) {
    const input = intervalInput(member);
    const ms = Math.round(Number(input.value) * 1000);
    const min = Number(config[member + "Min"]);
    const max = Number(config[member + "Max"]);
    if (input.value.trim() === "" || !Number.isFinite(ms) || ms < min || ms > max) {
      throw new Error(`The ${member.replace("Interval", "")} period is from ${min / 1000} to ${max / 1000} seconds.`);
    }
    if (ms !== Number(config[member])) params[input.dataset.key] = ms;
  }
  if ($("set-rss-freq").value !== String(config.rssFreq)) params["web.rss.freq"] = $("set-rss-freq").value;
  if ($("set-unit-base").value !== String(config.unitBase)) params["web.unit_base"] = $("set-unit-base").value;
  if (isAdmin()) Object.assign(params, alertNoticeChanges(config));
  const items = $("set-rss-items").value.trim();
  if (!/^\d+$/.test(items) || Number(items) < 1 || Number(items) > 20) throw new Error("The feed has from 1 to 20 items.");
  if (Number(items) !== Number(config.rssItems)) params["web.rss.items"] = Number(items);
  for (const input of $("set-colours").querySelectorAll("input[type=color]")) {
    const filter = state.filters.find((f) => f.local && f.name === input.dataset.name);
    if (filter && input.value.toLowerCase() !== colourFor(filter.id)) params["web.colour_" + input.dataset.name] = input.value.toLowerCase().replace("#", "");
  }
  return params;
}

// The notification settings, checked as the server checks them.
function alertNoticeChanges(config) {
  const params = {};
  const levels = $("set-alert-levels").value.replace(/\s+/g, "");
  if (levels !== String(config.alertLevels ?? "")) {
    const list = levels.split(",");
    if (list.length > 8 || !list.every((l) => /^[1-9]\d{0,3}$/.test(l) && Number(l) <= 1000)) {
      throw new Error("Notify at takes up to 8 percents from 1 to 1000, such as 80,100.");
    }
    params["alert.levels"] = levels;
  }
  const command = $("set-alert-command").value.trim();
  if (command !== String(config.alertCommand ?? "")) {
    if (command && (!command.startsWith("/") || command.length > 255 || unsendableChar(command))) {
      throw new Error("The program to run is given by its absolute path, such as /usr/local/bin/notify-quota.");
    }
    params["alert.command"] = command;
  }
  const webhook = $("set-alert-webhook").value.trim();
  if (webhook !== String(config.alertWebhook ?? "")) {
    if (webhook && (!/^http:\/\/[^\s@/]+(\/\S*)?$/.test(webhook) || webhook.length > 255)) {
      throw new Error("The webhook URL starts with http://, such as http://hooks.example/kavrin.");
    }
    params["alert.webhook"] = webhook;
  }
  return params;
}

async function save(event) {
  event.preventDefault();
  const status = $("settings-status");
  let params;
  try {
    params = changes();
  } catch (error) {
    status.textContent = error.message;
    return;
  }
  if (!Object.keys(params).length) {
    status.textContent = "Nothing has changed.";
    return;
  }
  status.textContent = "Saving…";
  try {
    await getJson("/config", params);
    await refreshConfig();
    status.textContent = "";
    toast("Settings saved.");
  } catch (error) {
    if (error.status === 400) status.textContent = "The server did not accept a value; the ones before it were saved.";
    else if (error.status === 503 && error.reason) status.textContent = error.reason + ". Try again when the other program is done.";
    else status.textContent = error.message;
    await refreshConfig().catch(() => {});
  }
}

export function init() {
  $("settings-form").addEventListener("submit", save);
  $("pref-units").value = state.prefs.units;
  $("pref-theme").value = state.prefs.theme;
  $("pref-units").addEventListener("change", (e) => setPref("units", e.target.value));
  $("pref-theme").addEventListener("change", (e) => setPref("theme", e.target.value));
  onPrefsChange((name, value) => {
    if (name === "units") $("pref-units").value = value;
    if (name === "theme") fill();
  });
  onConfigChange(fill);
  fill();
  filters.init();
}

export function show() {
  filters.load().catch(() => {});
}

export function hide() {}
