// About: the version and what this connection may do.

import { $ } from "./dom.js";
import { isAdmin, onConfigChange, state } from "./state.js";

function render() {
  $("about-version").textContent = "version " + String(state.config?.version ?? "");
  $("about-access").textContent = isAdmin()
    ? "This connection may change settings and alerts."
    : "This connection may look but not change settings or alerts.";
}

export function init() {
  onConfigChange(render);
  render();
}

export function show() {}

export function hide() {}
