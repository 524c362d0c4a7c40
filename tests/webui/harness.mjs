// Fixture for the browser tests: a database made by the installer step with known traffic,
// a KavrinWeb serving the built web folder on a free loopback port, and headless chromium.

import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

export const settings = {
  kavrinWeb: process.env.KAVRIN_WEB_BIN,
  webDir: process.env.KAVRIN_WEB_DIR,
  createDb: process.env.KAVRIN_CREATE_DB,
  nodeModules: process.env.KAVRIN_NODE_MODULES,
  artifacts: process.env.KAVRIN_ARTIFACTS || path.join(os.tmpdir(), "kavrin-webui"),
  chromium: process.env.KAVRIN_CHROMIUM || "/usr/bin/chromium",
};

// Why the tests cannot run here, or null.
export function missingPrerequisite() {
  if (!fs.existsSync(settings.chromium)) return `chromium is not installed at ${settings.chromium} (scripts/setup installs it)`;
  if (!settings.nodeModules || !fs.existsSync(path.join(settings.nodeModules, "playwright-core"))) {
    return "playwright-core is not installed (the build runs npm ci in web/)";
  }
  for (const [name, file] of [["KavrinWeb", settings.kavrinWeb], ["the web folder", settings.webDir], ["create-db", settings.createDb]]) {
    if (!file || !fs.existsSync(file)) return `${name} is missing (${file})`;
  }
  return null;
}

export function playwright() {
  return createRequire(path.join(settings.nodeModules, "noop.js"))("playwright-core");
}

export function sqlQuote(text) {
  return "'" + String(text).replace(/'/g, "''") + "'";
}

export function sql(db, statements) {
  const result = spawnSync("sqlite3", ["-bail", "-cmd", ".timeout 10000", db], { input: statements, encoding: "utf8" });
  if (result.status !== 0) throw new Error(`sqlite3 failed: ${result.error || result.stderr}`);
  return result.stdout.trim();
}

// The secret the server's own pages send with each change.
export function pageToken(db) {
  return sql(db, "SELECT value FROM config WHERE key='web.token';");
}

// A change as the server's own page makes it: with the page token in its header.
export function change(db, url) {
  return fetch(url, { headers: { "X-Kavrin-Token": pageToken(db) } });
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// The clock (seconds) once the second that ended age seconds ago lies wholly in the current local
// month: in a month's first seconds those seconds are waited out.
export async function clockWithinMonth(age) {
  for (;;) {
    const now = nowSeconds();
    if (new Date((now - age - 1) * 1000).getMonth() === new Date(now * 1000).getMonth()) return now;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The clock (seconds) once at least room seconds are left of the local day: a test whose page
// stands at a fixed time while the server's clock runs on then never has the two in different days.
export async function clockAwayFromMidnight(room) {
  for (;;) {
    const now = nowSeconds();
    if (new Date(now * 1000).getDate() === new Date((now + room) * 1000).getDate()) return now;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Hour rows for the last 40 days and second rows for the last 90 seconds, with amounts that
// differ per filter and hour; a filter and a synchronised host whose texts are markup.
export const HOSTILE_DESC = `<img src=x onerror="window.__pwned=1">Evil & "Co"`;
export const HOSTILE_HOST = "<b>laptop</b>";
export const HOSTILE_ALERT = "<script>window.__pwned=2</script>Cap";

export function makeDatabase(dir, port, extra = "") {
  const db = path.join(dir, "kavrin.db");
  const made = spawnSync(settings.createDb, [db], { encoding: "utf8" });
  if (made.status !== 0) throw new Error(`create-db failed: ${made.stderr}`);
  const now = nowSeconds();
  const hour = now - (now % 3600);
  const rows = [];
  for (let i = 1; i <= 40 * 24; i++) {
    for (let fl = 1; fl <= 5; fl++) rows.push(`(${hour - i * 3600},3600,${((fl * 1000003 + i * 7919) % 400000000) + 1000000},${fl})`);
  }
  for (let s = 1; s <= 90; s++) {
    rows.push(`(${now - s},1,${100000 + s * 1000},1)`, `(${now - s},1,${20000 + s * 100},2)`);
  }
  const statements = [
    `UPDATE config SET value=${port} WHERE key='web.port'`,
    `INSERT INTO config (key, value) VALUES ('web.dir', ${sqlQuote(settings.webDir.replace(/\/?$/, "/"))})`,
    `INSERT INTO config (key, value) VALUES ('cap.logpath', ${sqlQuote(path.join(dir, "kavrin.log"))})`,
    `INSERT INTO filter (id, desc, name, expr) VALUES (5, ${sqlQuote(HOSTILE_DESC)}, 'evil', 'port 25')`,
    `INSERT INTO filter (id, desc, name, expr, host) VALUES (6, 'Laptop downloads', 'dl', 'dst host {adapter}', ${sqlQuote(HOSTILE_HOST)})`,
    `INSERT INTO data (ts, dr, vl, fl) VALUES ${rows.join(",")}`,
    extra,
  ];
  sql(db, statements.filter(Boolean).join(";\n") + ";");
  return db;
}

// Runs KavrinWeb on the database until stop(); prefix runs it through another command
// (a network namespace), env adds to its environment (TZ).
export async function startServer(db, host, port, prefix = [], env = {}) {
  const command = [...prefix, settings.kavrinWeb];
  const child = spawn(command[0], command.slice(1), { env: { ...process.env, KAVRIN_DB: db, ...env }, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout.on("data", (d) => (output += d));
  child.stderr.on("data", (d) => (output += d));
  const base = `http://${host}:${port}`;
  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`KavrinWeb ended with ${child.exitCode}: ${output}`);
    try {
      const probe = prefix.length ? null : await fetch(base + "/config");
      if (!probe || probe.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) throw new Error(`KavrinWeb did not answer on ${base}: ${output}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    base,
    async stop() {
      if (child.exitCode !== null) return;
      const ended = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
      await ended;
      clearTimeout(timer);
    },
  };
}

// Chromium runs without the clock changer of a moved-clock run (under it the browser slows to a
// crawl); each page gets this process's clock instead.
export async function launchBrowser(executablePath = settings.chromium) {
  const args = process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [];
  const env = { ...process.env };
  for (const name of ["LD_PRELOAD", "FAKETIME", "FAKETIME_SHARED"]) delete env[name];
  return playwright().chromium.launch({ executablePath, args, headless: true, env });
}

// A page that records every console error and uncaught exception. Its clock starts at this
// process's time and runs on, so the page's today is the one the test built its rows for; its
// locale is en-US unless the options name another.
export async function openPage(browser, options = {}) {
  const context = await browser.newContext({ acceptDownloads: true, locale: "en-US", ...options });
  await context.clock.install({ time: Date.now() });
  const page = await context.newPage();
  page.errors = [];
  page.on("console", (m) => {
    if (m.type() === "error") page.errors.push(`${page.url()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => page.errors.push(`${page.url()}: ${e.message}`));
  return page;
}

export async function gotoView(page, base, view) {
  await page.goto(`${base}/index.html#${view}`);
  await page.waitForSelector("body[data-ready='1']");
  await page.waitForSelector(`#view-${view}:not([hidden])`);
}

// A network namespace whose loopback device also carries a 10.x address: a connection to that
// address is accepted on it, so the server sees a connection that is not local, while every
// packet stays inside the namespace; more addresses go on the same device. Returns null (with
// the reason) where this is not allowed.
export function makeNamespace(name, address, more = []) {
  if (!process.getuid || process.getuid() !== 0) return { reason: "network namespaces need root" };
  const steps = [
    ["netns", "add", name],
    ["-n", name, "link", "set", "lo", "up"],
    ...[address, ...more].map((a) => ["-n", name, "addr", "add", `${a}/32`, "dev", "lo"]),
  ];
  for (const step of steps) {
    const result = spawnSync("ip", step, { encoding: "utf8" });
    if (result.status !== 0) {
      spawnSync("ip", ["netns", "del", name]);
      return { reason: `ip ${step.join(" ")} failed: ${result.error || result.stderr}` };
    }
  }
  return {
    prefix: ["ip", "netns", "exec", name],
    remove: () => spawnSync("ip", ["netns", "del", name]),
  };
}

// Chromium started inside the namespace (playwright talks to it over a pipe, not the network).
export function chromiumIn(namespace, dir) {
  const wrapper = path.join(dir, "chromium-in-netns");
  fs.writeFileSync(wrapper, `#!/bin/sh\nexec ${namespace.prefix.join(" ")} ${settings.chromium} "$@"\n`, { mode: 0o755 });
  return wrapper;
}

export function artifact(name) {
  fs.mkdirSync(settings.artifacts, { recursive: true });
  return path.join(settings.artifacts, name);
}
