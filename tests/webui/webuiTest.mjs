// The browser interface in headless chromium against a real KavrinWeb on loopback.
// Exits 77 (skipped) with a message when chromium or the npm packages are missing.

import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import {
  artifact,
  freePort,
  gotoView,
  HOSTILE_ALERT,
  HOSTILE_DESC,
  HOSTILE_HOST,
  chromiumIn,
  launchBrowser,
  makeDatabase,
  makeNamespace,
  missingPrerequisite,
  nowSeconds,
  openPage,
  sql,
  startServer,
} from "./harness.mjs";

const missing = missingPrerequisite();
if (missing) {
  console.log(`SKIP: browser tests not run: ${missing}`);
  process.exit(77);
}

const VIEWS = ["monitor", "summary", "history", "alerts", "settings", "about"];
const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
const TIMEOUT = { timeout: 90000 };

let dir;
let db;
let server;
let browser;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-webui-"));
  const port = await freePort();
  db = makeDatabase(dir, port);
  server = await startServer(db, "127.0.0.1", port);
  // An alert whose name is markup, stored through the endpoint like any other.
  const made = await fetch(`${server.base}/alert?action=create&name=${HOSTILE_ALERT.replace(/</g, "%3C").replace(/>/g, "%3E")}&active=1&filter=1&amount=1073741824&bound=['*','*','1','*','0']&periods=[]`);
  assert.equal(made.status, 200);
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (server) await server.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

async function json(pathAndQuery) {
  const response = await fetch(server.base + pathAndQuery);
  assert.equal(response.status, 200, pathAndQuery);
  return response.json();
}

// The rows of the small-screen summary: its cells are the server's own amount texts.
async function mobileSummaryCells() {
  const text = await (await fetch(server.base + "/m/summary")).text();
  const cells = [...text.matchAll(/<td class='amt'>([^<]*)<\/td>/g)].map((m) => m[1].trim());
  const rows = [];
  for (let i = 0; i < cells.length; i += 4) rows.push(cells.slice(i, i + 4));
  return rows;
}

describe("every view", () => {
  for (const [size, viewport] of Object.entries(SIZES)) {
    for (const scheme of ["light", "dark"]) {
      test(`loads without console errors at ${size} width in ${scheme} mode`, TIMEOUT, async () => {
        const page = await openPage(browser, { viewport, colorScheme: scheme });
        for (const view of VIEWS) {
          await gotoView(page, server.base, view);
          await page.waitForLoadState("networkidle");
          await page.screenshot({ path: artifact(`${view}-${size}-${scheme}.png`), fullPage: true });
        }
        for (const mobile of ["/m/", "/m/monitor", "/m/summary", "/m/about"]) {
          await page.goto(server.base + mobile);
          await page.screenshot({ path: artifact(`m-${mobile.split("/")[2] || "index"}-${size}-${scheme}.png`), fullPage: true });
        }
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    }
  }

  test("switch with the keyboard: digits, arrow keys on the tabs, u for bits per second", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    await page.keyboard.press("2");
    await page.waitForSelector("#view-summary:not([hidden])");
    await page.focus("#tab-summary");
    await page.keyboard.press("ArrowRight");
    await page.waitForSelector("#view-history:not([hidden])");
    assert.equal(await page.evaluate(() => document.activeElement.id), "tab-history");
    await page.keyboard.press("1");
    await page.waitForSelector("#view-monitor:not([hidden])");
    await page.keyboard.press("u");
    await page.waitForFunction(() => document.querySelector("#monitor-cards .card .now").textContent.endsWith("bit/s"));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("monitor", () => {
  test("gains points as samples are added to the database", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    await page.waitForFunction(() => window.kavrin.sampleCount() > 0);
    const before = await page.evaluate(() => window.kavrin.sampleCount());
    const now = nowSeconds();
    sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES (${now - 4},1,4000000,3),(${now - 3},1,5000000,3),(${now - 2},1,6000000,3),(${now - 1},1,7000000,3);`);
    await page.waitForFunction((n) => window.kavrin.sampleCount() >= n + 4, before, { timeout: 15000 });
    await page.waitForFunction(() => Number(document.querySelector("#monitor-cards .card[data-fl='3']").dataset.bytes) > 0);
    assert.match(await page.textContent("#monitor-cards .card[data-fl='3'] .now"), /^\d+\.\d\d [kM]B\/s$/);
    assert.ok(await page.$("#monitor-chart canvas"), "the graph is drawn");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("announces a server that stops answering, and clears the notice when it answers", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    await page.route("**/monitor?*", (route) => route.abort());
    await page.waitForSelector("#banner:not([hidden])");
    assert.match(await page.textContent("#banner"), /not answering/);
    await page.unroute("**/monitor?*");
    await page.waitForSelector("#banner[hidden]", { state: "attached" });
    await page.context().close();
  });
});

describe("summary", () => {
  test("cells equal the summary endpoint and the server's own amount texts", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "summary");
    await page.waitForSelector("#summary-table tbody tr[data-fl] td[data-bytes]");
    const shown = await page.$$eval("#summary-table tbody tr[data-fl]", (rows) =>
      rows.map((r) => ({ fl: Number(r.dataset.fl), cells: [...r.querySelectorAll("td")].map((td) => ({ bytes: Number(td.dataset.bytes), text: td.textContent })) })),
    );
    const summary = await json("/summary");
    const config = await page.evaluate(() => window.kavrin.state.config);
    assert.deepEqual(shown.map((r) => r.fl), config.filters.map((f) => f.id));
    const serverTexts = await mobileSummaryCells();
    shown.forEach((row, i) => {
      ["today", "month", "year", "total"].forEach((period, p) => {
        const expected = summary[period].filter((x) => x.fl === row.fl).reduce((s, x) => s + x.vl, 0);
        assert.equal(row.cells[p].bytes, expected, `filter ${row.fl} ${period}`);
        assert.equal(row.cells[p].text, serverTexts[i][p], `filter ${row.fl} ${period} text`);
      });
      // The alert on filter 1 shows its window's total beside the calendar periods.
      const windows = summary.windows.filter((w) => w.fl === row.fl);
      if (windows.length) assert.equal(row.cells[4].bytes, windows.reduce((s, w) => s + w.vl, 0), `filter ${row.fl} window`);
      else assert.equal(row.cells[4].text, "–");
    });
    assert.ok(summary.windows.some((w) => w.fl === 1));
    assert.equal(await page.isVisible("#summary-table th.window-col"), true);
    assert.match(await page.textContent("#summary-hosts"), new RegExp(HOSTILE_HOST.replace(/[/]/g, "\\/")));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("history", () => {
  test("an alert's windows choose the range and its filter", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "history");
    await page.waitForSelector("#history-windows:not([hidden]) #history-alert option", { state: "attached" });
    await page.selectOption("#history-window-count", "3");
    await page.click("#history-window-show");
    const alertId = await page.inputValue("#history-alert");
    const range = await json(`/alert?action=windows&id=${alertId}&count=3`);
    const from = new Date(range.from * 1000);
    const localIso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    await page.waitForFunction((v) => document.getElementById("history-from").value === v, localIso(from));
    assert.equal(await page.inputValue("#history-to"), localIso(new Date()));
    const checked = await page.$$eval("#history-filters input:checked", (boxes) => boxes.map((b) => Number(b.value)));
    assert.deepEqual(checked, [range.filter]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a query draws bars and its CSV link downloads the same rows", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "history");
    await page.click("[data-preset='week']");
    await page.waitForFunction(() => Number(document.getElementById("history-chart").dataset.bars) > 0);
    const href = await page.getAttribute("#history-csv", "href");
    const query = new URL(href, server.base);
    assert.equal(query.searchParams.get("csv"), "1");
    assert.equal(query.searchParams.get("group"), "2");
    query.searchParams.delete("csv");
    const rows = await json(query.pathname + "?" + decodeURIComponent(query.searchParams.toString()));
    assert.ok(rows.length >= 7, "a week of days for two filters");
    const ends = new Set(rows.map((r) => r.ts));
    assert.equal(await page.$$eval("#history-table tbody tr[data-ts]", (trs) => trs.length), ends.size);
    assert.equal(Number(await page.getAttribute("#history-chart", "data-bars")), rows.filter((r) => r.vl > 0).length);

    const [download] = await Promise.all([page.waitForEvent("download"), page.click("#history-csv")]);
    const csv = fs.readFileSync(await download.path(), "utf8");
    const names = new Map((await page.evaluate(() => window.kavrin.state.filters)).map((f) => [f.id, f.name]));
    const pad = (n) => String(n).padStart(2, "0");
    const expected = rows.map((r) => {
      const d = new Date((r.ts - r.dr) * 1000);
      const stamp = `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
      return `${stamp},${r.vl},${names.get(r.fl)}`;
    });
    assert.deepEqual(csv.split("\n").filter(Boolean), expected);
    assert.equal(await page.getAttribute("#history-export", "href"), "/export");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("alerts", () => {
  test("an alert created in the form is listed with its status, then edited and deleted", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "alerts");
    await page.click("#alert-new");
    await page.fill("#alert-name", "Monthly cap");
    await page.selectOption("#alert-filter", "1");
    await page.fill("#alert-amount", "100");
    await page.selectOption("#alert-unit", "GB");
    await page.selectOption("#alert-bound-kind", "monthly");
    await page.fill("#alert-bound-day", "5");
    await page.click("#alert-period-add");
    await page.click("#alert-save");
    const card = page.locator("article.alert", { has: page.locator(".name", { hasText: /^Monthly cap$/ }) });
    await card.waitFor();

    const list = await json("/alert?action=list");
    const created = list.find((a) => a.name === "Monthly cap");
    assert.deepEqual(
      { filter: created.filter, amount: created.amount, active: created.active, bound: created.bound, periods: created.periods },
      { filter: 1, amount: 100 * 1024 ** 3, active: 1, bound: ["*", "*", "5", "*", "0"], periods: [["*", "*", "*", "1-5", "18-23"]] },
    );
    const status = (await json("/alert?action=status")).find((s) => s.id === created.id);
    assert.equal(Number(await card.locator(".current").getAttribute("data-bytes")), status.current);
    assert.equal(Number(await card.locator(".limit").getAttribute("data-bytes")), status.limit);
    assert.match(await card.locator(".desc").textContent(), /5th of every month at 00:00 · only weekday evenings/);
    // The forecast and the allowance move with the clock: the card's and a later status agree closely.
    const near = (a, b) => Math.abs(a - b) <= Math.max(1, b / 100);
    assert.ok(near(Number(await card.locator(".forecast").getAttribute("data-bytes")), status.forecast));
    assert.ok(near(Number(await card.locator(".per-day").getAttribute("data-bytes")), status.perDayLeft));
    assert.match(await card.locator(".window").textContent(), /^window .+ – .+ · expected .+ at its end · .+ a day left$/);

    await card.locator("button.edit").click();
    assert.equal(await page.inputValue("#alert-name"), "Monthly cap");
    assert.equal(await page.inputValue("#alert-amount"), "100");
    await page.fill("#alert-name", "Weekly cap");
    await page.selectOption("#alert-bound-kind", "weekly");
    await page.selectOption("#alert-bound-weekday", "1");
    await page.fill("#alert-amount", "2");
    await page.selectOption("#alert-unit", "TB");
    await page.click("#alert-periods .period button.danger");
    await page.click("#alert-save");
    const edited = page.locator("article.alert", { has: page.locator(".name", { hasText: /^Weekly cap$/ }) });
    await edited.waitFor();
    const changed = (await json("/alert?action=list")).find((a) => a.id === created.id);
    assert.deepEqual(
      { name: changed.name, amount: changed.amount, bound: changed.bound, periods: changed.periods },
      { name: "Weekly cap", amount: 2 * 1024 ** 4, bound: ["*", "*", "*", "1", "0"], periods: [] },
    );

    await edited.locator("button.delete").click();
    await edited.locator("button.delete").click();
    await edited.waitFor({ state: "detached" });
    assert.equal((await json("/alert?action=list")).some((a) => a.id === created.id), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("saving an alert unchanged keeps patterns the editor has no preset for", TIMEOUT, async () => {
    const made = await fetch(`${server.base}/alert?action=create&name=Odd&active=0&filter=2&amount=1536&bound=['*','*','*','*','0-5']&periods=[['2027','*','*','*','*'],['*','*','*','0,6','*']]`);
    assert.equal(made.status, 200);
    const stored = (await json("/alert?action=list")).find((a) => a.name === "Odd");
    const page = await openPage(browser);
    await gotoView(page, server.base, "alerts");
    const card = page.locator(`article.alert[data-id='${stored.id}']`);
    await card.locator("button.edit").click();
    assert.equal(await page.inputValue("#alert-bound-kind"), "custom");
    await page.click("#alert-save");
    await page.waitForSelector("#alert-dialog", { state: "hidden" });
    const saved = (await json("/alert?action=list")).find((a) => a.id === stored.id);
    assert.deepEqual(saved, stored);
    await card.locator("button.delete").click();
    await card.locator("button.delete").click();
    await card.waitFor({ state: "detached" });
    await page.context().close();
  });

  test("the editor refuses what the server would misread, and sends nothing", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "alerts");
    const before = (await json("/alert?action=list")).length;
    const cases = [
      { name: "Tom & Jerry", day: "1", text: /character "&"/ },
      { name: "", day: "1", text: /name/ },
      { name: "Day zero", day: "0", text: /day is a number from 1 to 31/ },
    ];
    for (const c of cases) {
      await page.click("#alert-new");
      await page.fill("#alert-name", c.name);
      await page.fill("#alert-bound-day", c.day);
      await page.click("#alert-save");
      assert.match(await page.textContent("#alert-error"), c.text, c.name);
      await page.click("#alert-cancel");
    }
    assert.equal((await json("/alert?action=list")).length, before);
    await page.context().close();
  });
});

describe("settings", () => {
  test("a change persists across a reload", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "settings");
    await page.fill("#set-server-name", "Office 2");
    await page.fill("#set-monitor-interval", "2");
    await page.selectOption("#set-rss-freq", "2");
    await page.click("#settings-form button[type=submit]");
    await page.waitForFunction(() => document.getElementById("server-name").textContent === "Office 2");
    await page.reload();
    await page.waitForSelector("body[data-ready='1']");
    assert.equal(await page.textContent("#server-name"), "Office 2");
    assert.equal(await page.inputValue("#set-server-name"), "Office 2");
    assert.equal(await page.inputValue("#set-monitor-interval"), "2");
    assert.equal(await page.inputValue("#set-rss-freq"), "2");
    assert.equal(sql(db, "SELECT value FROM config WHERE key='web.monitor_interval'"), "2000");
    assert.equal(await page.title(), "Office 2 – Kavrin OS");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a value out of range is explained and not sent", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "settings");
    const stored = sql(db, "SELECT value FROM config WHERE key='web.server_name'");
    await page.fill("#set-server-name", "Name that changes");
    await page.fill("#set-summary-interval", "0.5");
    await page.click("#settings-form button[type=submit]");
    await page.waitForFunction(() => /summary period is from 1 to 60 seconds/.test(document.getElementById("settings-status").textContent));
    assert.equal(sql(db, "SELECT value FROM config WHERE key='web.server_name'"), stored);
    await page.context().close();
  });
});

describe("another site's page", () => {
  test("can neither frame the views nor run the configuration script", TIMEOUT, async () => {
    // The attacker's page, from a server of its own under the name localhost: another site
    // than the 127.0.0.1 of the Kavrin OS pages.
    const attacker = http.createServer((request, response) => {
      response.writeHead(200, { "Content-Type": "text/html" });
      response.end(`<iframe id="framed" src="${server.base}/index.html#settings"></iframe>
                    <script src="${server.base}/config"></script>
                    <script>document.title = typeof config;</script>`);
    });
    await new Promise((resolve) => attacker.listen(0, "127.0.0.1", resolve));
    const page = await openPage(browser);
    try {
      await page.goto(`http://localhost:${attacker.address().port}/`);
      await page.waitForLoadState("load");
      assert.equal(await page.title(), "undefined");
      const framed = page.frames().find((f) => f !== page.mainFrame());
      assert.ok(framed);
      assert.equal(await framed.$("#settings-form"), null);
    } finally {
      await page.context().close();
      attacker.close();
    }
  });
});

describe("a connection without the admin right", () => {
  test("sees no change controls", TIMEOUT, async (t) => {
    const address = "10.213.0.1";
    const namespace = makeNamespace(`kavrin-webui-${process.pid}`, address);
    if (!namespace.prefix) {
      t.skip(namespace.reason);
      return;
    }
    const remoteDir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-webui-remote-"));
    let remoteServer;
    let remoteBrowser;
    try {
      const port = await freePort();
      // Remote clients may look but not administer; one stored alert to show.
      const remoteDb = makeDatabase(
        remoteDir,
        port,
        "UPDATE config SET value=1 WHERE key='web.allow_remote'; INSERT INTO interval (id, yr, mn, dy, wk, hr) VALUES (1,'*','*','1','*','0'); INSERT INTO alert (id, name, active, bound, filter, amount) VALUES (1,'Monthly',1,1,1,1073741824)",
      );
      remoteServer = await startServer(remoteDb, address, port, namespace.prefix);
      remoteBrowser = await launchBrowser(chromiumIn(namespace, remoteDir));
      const page = await openPage(remoteBrowser);
      const base = `http://${address}:${port}`;
      for (let tries = 0; ; tries++) {
        try {
          await gotoView(page, base, "alerts");
          break;
        } catch (error) {
          if (tries > 50) throw error;
          await new Promise((r) => setTimeout(r, 200));
        }
      }
      assert.equal(await page.evaluate(() => window.kavrin.state.config.allowAdmin), 0);
      await page.waitForSelector("article.alert[data-id='1']");
      const visible = async (selector) => page.locator(selector).filter({ visible: true }).count();
      assert.equal(await visible("#alert-new"), 0);
      assert.equal(await visible("article.alert button"), 0);
      await gotoView(page, base, "settings");
      assert.equal(await visible("#settings-form button[type=submit]"), 0);
      assert.equal(await visible("#settings-readonly"), 1);
      assert.equal(await page.locator("#settings-form input:not([disabled]), #settings-form select:not([disabled])").count(), 0);
      assert.equal(await visible("#prefs-form select"), 2, "this browser's own preferences stay");
      await page.screenshot({ path: artifact("settings-desktop-light-readonly.png"), fullPage: true });
      assert.deepEqual(page.errors, []);
    } finally {
      if (remoteBrowser) await remoteBrowser.close();
      if (remoteServer) await remoteServer.stop();
      namespace.remove();
      fs.rmSync(remoteDir, { recursive: true, force: true });
    }
  });
});

describe("hostile names", () => {
  test("render as text in every view", TIMEOUT, async () => {
    const page = await openPage(browser);
    for (const view of VIEWS) await gotoView(page, server.base, view);
    await gotoView(page, server.base, "summary");
    await page.waitForSelector("#summary-table tr[data-fl='5']");
    assert.equal(await page.textContent("#summary-table tr[data-fl='5'] th"), HOSTILE_DESC + "evil");
    await gotoView(page, server.base, "alerts");
    await page.waitForSelector("article.alert");
    assert.ok(await page.locator("article.alert .name", { hasText: HOSTILE_ALERT }).count());
    await gotoView(page, server.base, "monitor");
    assert.ok(await page.locator("#monitor-cards .card .label", { hasText: HOSTILE_DESC }).count());
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.locator("img[src='x'], main script, main b").count(), 0);
    await page.context().close();
  });
});

describe("small-screen pages and feed", () => {
  // Parsed by the browser's XML parser: a parse error yields a parsererror element.
  async function parse(page, pathAndQuery) {
    const response = await fetch(server.base + pathAndQuery);
    assert.equal(response.status, 200, pathAndQuery);
    const text = await response.text();
    assert.ok(!text.includes("<!--["), `${pathAndQuery} has no marker left`);
    const facts = await page.evaluate((t) => {
      const doc = new DOMParser().parseFromString(t, "application/xml");
      const q = (x) => doc.evaluate(x, doc, (p) => ({ h: "http://www.w3.org/1999/xhtml" })[p], XPathResult.ANY_TYPE, null);
      return {
        errors: doc.getElementsByTagName("parsererror").length,
        root: doc.documentElement.localName,
        ns: doc.documentElement.namespaceURI,
        rows: q("count(//h:tr[h:td])").numberValue,
        channel: ["title", "link", "description"].map((n) => q(`string(/rss/channel/${n})`).stringValue),
        version: q("string(/rss/@version)").stringValue,
        items: q("count(/rss/channel/item)").numberValue,
        complete: q("count(/rss/channel/item[title and description and pubDate and guid])").numberValue,
        text: doc.documentElement.textContent,
      };
    }, text);
    assert.equal(facts.errors, 0, `${pathAndQuery} is well-formed`);
    return { ...facts, type: response.headers.get("content-type") };
  }

  test("are well-formed once filled", TIMEOUT, async () => {
    const page = await openPage(browser);
    await page.goto(server.base + "/m/");
    for (const p of ["/m/index.xml", "/m/monitor", "/m/summary", "/m/about"]) {
      const facts = await parse(page, p);
      assert.equal(facts.type, "application/xhtml+xml", p);
      assert.deepEqual([facts.root, facts.ns], ["html", "http://www.w3.org/1999/xhtml"], p);
    }
    const filters = Number(sql(db, "SELECT COUNT(*) FROM filter"));
    assert.equal((await parse(page, "/m/monitor")).rows, filters);
    assert.equal((await parse(page, "/m/summary")).rows, filters);
    assert.match((await parse(page, "/m/about")).text, /Kavrin OS 0\.8\.0/);

    const feed = await parse(page, "/rss.xml");
    assert.equal(feed.version, "2.0");
    assert.equal(feed.root, "rss");
    assert.ok(feed.channel.every((t) => t.trim().length > 0), "channel title, link and description");
    assert.ok(feed.items >= 1);
    assert.equal(feed.complete, feed.items);
    await page.context().close();
  });

  test("the feed is advertised on the page", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "about");
    assert.equal(await page.getAttribute("link[rel=alternate]", "type"), "application/rss+xml");
    assert.equal(await page.getAttribute("link[rel=alternate]", "href"), "/rss.xml");
    await page.context().close();
  });
});
