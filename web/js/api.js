// Requests to the Kavrin OS web server and the reading of its answers.

// The server decodes only these escapes in parameter values; everything else arrives as sent,
// so a value is written raw apart from them.
const ESCAPES = { " ": "%20", "'": "%27", "<": "%3C", ">": "%3E" };

// Characters that cannot travel in a parameter value: & splits the query, # ends the URL, the
// browser would percent-encode a quotation mark or anything outside printable ASCII (and the
// server keeps such escapes as they are), and a percent sign before two hex digits reads as one.
export function unsendableChar(text) {
  const s = String(text);
  for (let i = 0; i < s.length; i++) {
    const ch = s[i];
    if (ch === "&" || ch === "#" || ch === '"' || ch < " " || ch > "~") return ch;
    if (ch === "%" && /^[0-9a-fA-F]{2}/.test(s.slice(i + 1))) return ch;
  }
  return null;
}

export function queryString(params) {
  return Object.entries(params)
    .map(([name, value]) => name + "=" + String(value).replace(/[ '<>]/g, (c) => ESCAPES[c]))
    .join("&");
}

export function url(path, params) {
  return params && Object.keys(params).length ? path + "?" + queryString(params) : path;
}

export class HttpError extends Error {
  constructor(status, path, reason = "") {
    super(status === 403 ? "This connection may not change settings." : `The server answered ${status} for ${path}${reason ? ": " + reason : "."}`);
    this.status = status;
    this.reason = reason;
  }
}

// The secret the configuration script gives this server's own page (an administrator's only):
// the server takes a change only with it in this header, which no link, form or other site's
// page can send.
let pageToken = "";

function headers() {
  return pageToken ? { "X-Kavrin-Token": pageToken } : {};
}

// A refused request (400) and a change the database was too busy to take (503) carry the
// server's reason as their body.
async function get(path, params, extraHeaders = {}) {
  const target = url(path, params);
  const response = await fetch(target, { cache: "no-store", headers: { ...headers(), ...extraHeaders } });
  if (!response.ok) {
    const told = response.status === 400 || response.status === 503;
    const reason = told ? (await response.text().catch(() => "")).trim() : "";
    throw new HttpError(response.status, path, reason);
  }
  return response;
}

export async function getJson(path, params) {
  return (await get(path, params)).json();
}

export async function getText(path, params) {
  return (await get(path, params)).text();
}

// The configuration script assigns one object literal; it is read as data, never run. The ask
// header has the server add the page token, which is kept here rather than in the settings.
export async function loadConfig() {
  const text = await (await get("/config", undefined, { "X-Kavrin-Page": "1" })).text();
  const start = text.indexOf("{");
  const end = text.lastIndexOf("}");
  if (start < 0 || end < start) throw new Error("The configuration script has no settings in it.");
  const { token, ...config } = JSON.parse(text.slice(start, end + 1));
  pageToken = token || "";
  return config;
}
