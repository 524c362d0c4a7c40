// The packet filters on the settings page: every filter with its expression, and with the admin
// right adding one (the server checks it as krdb does) and removing one with its samples.

import { getJson, unsendableChar } from "./api.js";
import { $, clear, el, toast } from "./dom.js";
import { countingText, filterAdded, onCountingChange } from "./counting.js";
import { colourFor, filterLabel, isAdmin, refreshConfig } from "./state.js";

let filters = [];
let armedId = null;
let armTimer = null;

export async function load() {
  filters = await getJson("/filter", { action: "list" });
  render();
}

function render() {
  const body = clear($("filter-table").tBodies[0]);
  for (const f of Array.isArray(filters) ? filters : []) {
    body.append(
      el(
        "tr",
        { dataset: { id: String(f.id) } },
        el("th", { scope: "row" }, el("span", { class: "dot", style: { background: colourFor(f.id) } }), String(f.desc ?? "")),
        el("td", {}, String(f.name ?? ""), countingNote(f)),
        el("td", {}, el("code", { text: String(f.expr ?? "") })),
        el(
          "td",
          {},
          f.host
            ? el("span", { class: "muted small", text: `from ${f.host}` })
            : isAdmin()
              ? el("button", { type: "button", class: "danger remove", text: armedId === f.id ? "Press again to remove" : "Remove", onclick: () => confirmRemove(f) })
              : null,
        ),
      ),
    );
  }
}

// A second press within a few seconds removes: the filter's samples go with it.
function confirmRemove(filter) {
  clearTimeout(armTimer);
  if (armedId !== filter.id) {
    armedId = filter.id;
    render();
    armTimer = setTimeout(() => {
      armedId = null;
      render();
    }, 4000);
    return;
  }
  armedId = null;
  remove(filter);
}

async function remove(filter) {
  try {
    await getJson("/filter", { action: "remove", id: filter.id });
    toast(`Removed “${filterLabel(filter.id, filter)}” and its samples.`);
  } catch (error) {
    toast(error.message);
  }
  await afterChange();
}

async function afterChange() {
  await load().catch(() => {});
  await refreshConfig().catch(() => {});
}

// What the capture does with a filter added here: nothing yet, or counting since when.
function countingNote(f) {
  const text = countingText({ id: Number(f.id), name: String(f.name ?? ""), host: f.host || null });
  return text ? el("span", { class: "muted small counting", text: ` · ${text}` }) : null;
}

async function add(event) {
  event.preventDefault();
  const values = { name: $("filter-name").value.trim(), desc: $("filter-desc").value.trim(), expr: $("filter-expr").value.trim() };
  for (const [field, text] of Object.entries(values)) {
    const bad = unsendableChar(text);
    if (bad) {
      $("filter-error").textContent = `The ${field === "desc" ? "description" : field === "expr" ? "expression" : "name"} cannot contain the character ${JSON.stringify(bad)}.`;
      return;
    }
  }
  $("filter-add").disabled = true;
  try {
    await getJson("/filter", { action: "add", ...values });
    $("filter-error").textContent = "";
    for (const id of ["filter-name", "filter-desc", "filter-expr"]) $(id).value = "";
    toast(`Added “${values.desc}”; the capture counts it within two seconds.`);
    await afterChange();
    const stored = (Array.isArray(filters) ? filters : []).find((f) => f.name === values.name && !f.host);
    if (stored) filterAdded(Number(stored.id), values.name);
  } catch (error) {
    // The server's reason (the check that failed) is the message's tail.
    $("filter-error").textContent = error.status === 400 ? error.reason : error.message;
  } finally {
    $("filter-add").disabled = false;
  }
}

export function init() {
  onCountingChange(render);
  $("filter-form").addEventListener("submit", add);
  $("filter-form").addEventListener("input", () => ($("filter-error").textContent = ""));
}
