// Other sites' pages in headless chromium try every change the server takes, in every way a page
// can make a browser send a request, with the referrer off: nothing changes. Once from another
// loopback origin (127.0.0.2, where the browser sends fetch metadata), once over http between
// two addresses of a network namespace of the test's own (10.77.0.2 attacking 10.77.0.1, a
// non-secure origin to which the browser sends no fetch metadata), with the administrator's right
// granted to every connection. The server's own page still changes settings in both.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, describe, test } from "node:test";
import { chromiumIn, freePort, launchBrowser, makeDatabase, makeNamespace, missingPrerequisite, openPage, sql, startServer } from "./harness.mjs";

const missing = missingPrerequisite();
if (missing) {
  console.log(`SKIP: browser tests not run: ${missing}`);
  process.exit(77);
}

const TIMEOUT = { timeout: 300000 };
const KINDS = ["nav", "form", "popup", "frame", "image", "fetch", "forged", "steal"];
const CHANGES = [
  "/config?web.server_name=forged",
  "/config?web.rss.host=attacker.example",
  "/alert?action=create&name=Forged&active=1&filter=1&amount=1&bound=['*','*','*','*','*']&periods=[]",
  "/filter?action=remove&id=3",
  "/filter?action=add&name=junk&desc=Junk&expr=tcp",
];
const STATE =
  "SELECT (SELECT value FROM config WHERE key='web.server_name') || '|' || (SELECT value FROM config WHERE key='web.rss.host') || '|' || " +
  "(SELECT COUNT(*) FROM alert) || '|' || (SELECT group_concat(id) FROM filter) || '|' || (SELECT COUNT(*) FROM data WHERE fl=3);";

// Settings that only the server's own page may read.
const ALERT_NOTICES =
  "INSERT INTO config (key, value) VALUES ('alert.command', '/usr/bin/true'), ('alert.webhook', 'http://127.0.0.1:9/hook');";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-crosssite-"));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// The attacker's page server, run through prefix (a network namespace) when given.
async function startAttacker(host, port, prefix = []) {
  const script = path.join(path.dirname(fileURLToPath(import.meta.url)), "attackerPages.mjs");
  const command = [...prefix, process.execPath, script, host, String(port)];
  const child = spawn(command[0], command.slice(1), { stdio: ["ignore", "pipe", "inherit"] });
  cleanups.push(() => child.kill("SIGTERM"));
  await new Promise((resolve, reject) => {
    child.stdout.on("data", (d) => String(d).includes("listening") && resolve());
    child.once("exit", (code) => reject(new Error(`the attacker's page server ended with ${code}`)));
  });
  return `http://${host}:${port}`;
}

// Loads the attacker's page for one attempt and waits until the attempt has run its course: the
// server has answered it (in whichever tab or frame), and a page that says when it is done says so.
async function attack(browser, attacker, kind, target) {
  const page = await openPage(browser);
  try {
    const route = target.slice(0, target.indexOf("?") + 1);
    const answered =
      kind === "forged" ? null : page.context().waitForEvent("response", { predicate: (r) => r.url().startsWith(route), timeout: 30000 });
    await page.goto(`${attacker}/attack?kind=${kind}&u=${encodeURIComponent(target)}`);
    if (kind === "popup") await page.click("#go");
    if (answered) assert.equal((await answered).status(), 403, `${kind} ${target}`);
    if (["frame", "image", "fetch", "forged", "steal"].includes(kind)) await page.waitForFunction(() => document.title === "done", null, { timeout: 30000 });
    if (kind === "steal") {
      assert.equal(await page.evaluate(() => window.stolen), "", "the page read the token");
      assert.equal(await page.evaluate(() => window.leaked), "", "the page read the alert settings");
    }
  } finally {
    await page.context().close();
  }
}

// Every attempt, then the server's own page making one change as a control; the attempts counted.
async function tryEverything(browser, db, base, attacker) {
  const before = sql(db, STATE);
  let attempts = 0;
  for (const change of CHANGES) {
    for (const kind of KINDS) {
      await attack(browser, attacker, kind, base + change);
      attempts++;
      assert.equal(sql(db, STATE), before, `${kind} ${change}`);
    }
  }
  const own = await openPage(browser);
  try {
    await own.goto(`${base}/index.html`);
    await own.waitForSelector("body[data-ready='1']");
    const status = await own.evaluate(async () => {
      const api = await import("/js/api.js");
      await api.loadConfig();
      return (await fetch("/config?web.server_name=own")).status;
    });
    assert.equal(status, 403, "a page script without the token is refused");
    const saved = await own.evaluate(async () => {
      const api = await import("/js/api.js");
      await api.loadConfig();
      await api.getJson("/config", { "web.server_name": "own" });
      return "saved";
    });
    assert.equal(saved, "saved");
  } finally {
    await own.context().close();
  }
  assert.equal(sql(db, "SELECT value FROM config WHERE key='web.server_name';"), "own");
  return attempts;
}

describe("other sites' pages", () => {
  test("from another loopback origin change nothing", TIMEOUT, async () => {
    const dir = tempDir();
    const port = await freePort();
    const db = makeDatabase(dir, port, ALERT_NOTICES);
    const server = await startServer(db, "127.0.0.1", port);
    cleanups.push(() => server.stop());
    const attacker = await startAttacker("127.0.0.2", await freePort());
    const browser = await launchBrowser();
    cleanups.push(() => browser.close());
    const attempts = await tryEverything(browser, db, server.base, attacker);
    assert.equal(attempts, CHANGES.length * KINDS.length);
    console.log(`# loopback: ${attempts} attempts, nothing changed`);
  });

  test("over http on a LAN address, without fetch metadata, change nothing", TIMEOUT, async (t) => {
    const namespace = makeNamespace(`kavrin-csrf-${process.pid}`, "10.77.0.1", ["10.77.0.2"]);
    if (!namespace.prefix) {
      t.skip(namespace.reason);
      return;
    }
    cleanups.push(() => namespace.remove());
    const dir = tempDir();
    const port = await freePort();
    const db = makeDatabase(dir, port, "UPDATE config SET value=2 WHERE key='web.allow_remote'; " + ALERT_NOTICES);
    const server = await startServer(db, "10.77.0.1", port, namespace.prefix);
    cleanups.push(() => server.stop());
    const attacker = await startAttacker("10.77.0.2", 8080, namespace.prefix);
    const browser = await launchBrowser(chromiumIn(namespace, dir));
    cleanups.push(() => browser.close());
    // The server listens once its log says so; the browser is the first client.
    const probe = await openPage(browser);
    for (let tries = 0; ; tries++) {
      try {
        await probe.goto(`${server.base}/index.html`);
        break;
      } catch (error) {
        if (tries > 50) throw error;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
    await probe.context().close();
    const attempts = await tryEverything(browser, db, server.base, attacker);
    // Each attempt that reached the server was answered 403 (the forged one never left the
    // browser: its check with the server failed); the log folds the repeats of the refusal.
    const log = fs.readFileSync(path.join(dir, "kavrin.log"), "utf8");
    assert.ok(log.includes("Forbidden: change without this computer's page token"), log);
    assert.ok(!log.includes(sql(db, "SELECT value FROM config WHERE key='web.token';")), "the token was logged");
    console.log(`# LAN: ${attempts} attempts, nothing changed`);
  });
});
