// The browser interface in headless chromium against a real KavrinWeb on loopback.
// Exits 77 (skipped) with a message when chromium or the npm packages are missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { after, before, beforeEach, describe, test } from "node:test";
import {
  clockAwayFromMidnight,
  artifact,
  freePort,
  gotoView,
  HOSTILE_ALERT,
  HOSTILE_DESC,
  HOSTILE_HOST,
  chromiumIn,
  clockWithinMonth,
  launchBrowser,
  change,
  makeDatabase,
  makeNamespace,
  missingPrerequisite,
  nowSeconds,
  openPage,
  sql,
  startServer,
} from "./harness.mjs";
import { contrast, leastDifference } from "./colours.mjs";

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

// Tests compare what the page shows of its days with what the server counted; none starts in the
// last seconds of a day, so no test runs across midnight.
beforeEach(async () => {
  await clockAwayFromMidnight(20);
});

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-webui-"));
  const port = await freePort();
  db = makeDatabase(dir, port);
  server = await startServer(db, "127.0.0.1", port);
  // An alert whose name is markup, stored through the endpoint like any other.
  const made = await change(db, `${server.base}/alert?action=create&name=${HOSTILE_ALERT.replace(/</g, "%3C").replace(/>/g, "%3E")}&active=1&filter=1&amount=1073741824&bound=['*','*','1','*','0']&periods=[]`);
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
    // Nothing is known while it does not answer: no card claims a rate of zero.
    assert.deepEqual([...new Set(await page.$$eval("#monitor-cards .card .now", (n) => n.map((x) => x.textContent)))], ["–"]);
    await page.unroute("**/monitor?*");
    await page.waitForSelector("#banner[hidden]", { state: "attached" });
    await page.context().close();
  });

  test("the rate axis speaks one unit a second, in bytes or in bits as chosen", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    const labels = async (unit) => {
      await page.waitForFunction((u) => (document.getElementById("monitor-chart").dataset.yLabels || "").includes(u), unit);
      return JSON.parse(await page.getAttribute("#monitor-chart", "data-y-labels"));
    };
    for (const [key, unit] of [[null, "B/s"], ["u", "bit/s"]]) {
      if (key) await page.keyboard.press(key);
      const texts = await labels(unit);
      assert.ok(texts.length >= 2, JSON.stringify(texts));
      assert.equal(new Set(texts.map((t) => t.split(" ")[1])).size, 1, JSON.stringify(texts));
      assert.ok(texts.every((t) => t.endsWith(unit)), JSON.stringify(texts));
    }
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("summary", () => {
  test("cells equal the summary endpoint and the server's own amount texts", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "summary");
    await page.waitForSelector("#summary-table tbody tr[data-fl] td[data-bytes]");
    const shown = await page.$$eval("#summary-table tbody tr[data-fl]", (rows) =>
      rows.map((r) => ({ fl: Number(r.dataset.fl), cells: Object.fromEntries([...r.querySelectorAll("td")].map((td) => [td.dataset.period, { bytes: td.dataset.bytes, text: td.textContent }])) })),
    );
    const summary = await json("/summary");
    const config = await page.evaluate(() => window.kavrin.state.config);
    assert.deepEqual(shown.map((r) => r.fl), config.filters.map((f) => f.id));
    const serverTexts = await mobileSummaryCells();
    const sum = (list, fl) => list.filter((x) => x.fl === fl).reduce((s, x) => s + x.vl, 0);
    shown.forEach((row, i) => {
      ["today", "month", "year", "total"].forEach((period, p) => {
        assert.equal(Number(row.cells[period].bytes), sum(summary[period], row.fl), `filter ${row.fl} ${period}`);
        assert.equal(row.cells[period].text, serverTexts[i][p], `filter ${row.fl} ${period} text`);
      });
      for (const period of ["yesterday", "lastMonth"]) assert.equal(Number(row.cells[period].bytes), sum(summary[period], row.fl), `filter ${row.fl} ${period}`);
      // A filter with too little history for a forecast has no estimate, rather than one of zero.
      // The rest of the current hour is forecast by the second, so the page's answer, a moment
      // older, may expect a little more.
      if (summary.estimate.some((x) => x.fl === row.fl)) {
        const told = sum(summary.estimate, row.fl);
        assert.ok(Math.abs(Number(row.cells.estimate.bytes) - told) <= told * 1e-5, `filter ${row.fl} estimate ${row.cells.estimate.bytes}, told ${told}`);
      }
      else assert.deepEqual(row.cells.estimate, { bytes: undefined, text: "–" }, `filter ${row.fl} estimate`);
      // The alert on filter 1 shows its window's total beside the calendar periods.
      const windows = summary.windows.filter((w) => w.fl === row.fl);
      if (windows.length) assert.equal(Number(row.cells.window.bytes), windows.reduce((s, w) => s + w.vl, 0), `filter ${row.fl} window`);
      else assert.equal(row.cells.window.text, "–");
    });
    assert.ok(summary.windows.some((w) => w.fl === 1));
    // Forty days of hours: yesterday and last month counted, and a forecast for the local filters
    // only, as the other host's filter has no history.
    assert.ok(summary.yesterday.some((x) => x.fl === 1 && x.vl > 0) && summary.lastMonth.some((x) => x.fl === 1 && x.vl > 0));
    assert.deepEqual(summary.estimate.map((x) => x.fl), [1, 2, 3, 4, 5]);
    assert.deepEqual(await page.$$eval("#summary-table thead th", (ths) => ths.map((th) => th.textContent)), ["Filter", "Today", "Yesterday", "This month", "Last month", "Month estimate", "This year", "Total", "Alert window"]);
    assert.equal(await page.isVisible("#summary-table th.window-col"), true);
    assert.match(await page.textContent("#summary-hosts"), new RegExp(HOSTILE_HOST.replace(/[/]/g, "\\/")));
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("history", () => {
  test("an alert's windows choose the range and its filter", TIMEOUT, async () => {
    const page = await openPage(browser);
    const now = Date.now();
    await page.clock.setFixedTime(now); // the page's today is the one compared below
    await gotoView(page, server.base, "history");
    await page.waitForSelector("#history-windows:not([hidden]) #history-alert option", { state: "attached" });
    await page.selectOption("#history-window-count", "3");
    await page.click("#history-window-show");
    const alertId = await page.inputValue("#history-alert");
    const range = await json(`/alert?action=windows&id=${alertId}&count=3`);
    const from = new Date(range.from * 1000);
    const localIso = (d) => `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    await page.waitForFunction((v) => document.getElementById("history-from").value === v, localIso(from));
    assert.equal(await page.inputValue("#history-to"), localIso(new Date(now)));
    const checked = await page.$$eval("#history-filters input:checked", (boxes) => boxes.map((b) => Number(b.value)));
    assert.deepEqual(checked, [range.filter]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a query draws bars and its CSV link downloads the same rows", TIMEOUT, async () => {
    // Today has traffic even when the fixture's rows were made before the last midnight.
    const today = `(${nowSeconds()}, 1, 1000, 1)`;
    sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES ${today}`);
    try {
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
    } finally {
      sql(db, `DELETE FROM data WHERE (ts, dr, vl, fl) = ${today}`);
    }
  });
});

describe("alerts", () => {
  // The server's figures at a fixed now, 12 March 2025 12:10 UTC: a month foretold from ten
  // minutes of history, a day from three days of it.
  test("a card shows what is left a day as the server gives it, and no forecast without a day of history", TIMEOUT, async () => {
    const page = await openPage(browser, { timezoneId: "UTC" });
    const list = [
      { id: 91, name: "Month", active: 1, filter: 1, amount: 100000000, bound: ["*", "*", "1", "*", "0"], periods: [] },
      { id: 92, name: "Day", active: 1, filter: 1, amount: 200000000, bound: ["*", "*", "*", "*", "0"], periods: [] },
    ];
    const window = { coverage: null };
    const status = [
      { ...window, id: 91, name: "Month", current: 5000000, limit: 100000000, windowStart: 1740787200, windowEnd: 1743465600, forecast: 5000000, forecastKnown: 0, perDayLeft: 4750000, crossAt: 0 },
      { ...window, id: 92, name: "Day", current: 130000000, limit: 200000000, windowStart: 1741737600, windowEnd: 1741824000, forecast: 248333333, forecastKnown: 1, perDayLeft: 70000000, crossAt: 1741808400 },
    ];
    await page.route("**/alert?*", (route) => {
      const action = new URL(route.request().url()).searchParams.get("action");
      route.fulfill({ contentType: "application/json", body: JSON.stringify(action === "list" ? list : status) });
    });
    await gotoView(page, server.base, "alerts");
    const card = (name) => page.locator("article.alert", { has: page.locator(".name", { hasText: new RegExp(`^${name}$`) }) });
    await card("Month").waitFor();
    assert.match(await card("Month").locator(".window").textContent(), /^window .+ – .+ · forecast: not enough history yet · .+ a day left$/);
    assert.equal(await card("Month").locator(".forecast").getAttribute("data-bytes"), null);
    assert.equal(await card("Month").locator(".cross-at").count(), 0);
    assert.equal(await card("Month").locator(".per-day").getAttribute("data-bytes"), "4750000");
    assert.match(await card("Day").locator(".window").textContent(), /^window .+ – .+ · expected .+ at its end · limit reached about .+ · .+ a day left$/);
    assert.equal(await card("Day").locator(".forecast").getAttribute("data-bytes"), "248333333");
    assert.equal(await card("Day").locator(".cross-at").getAttribute("data-ts"), "1741808400");
    assert.equal(await card("Day").locator(".per-day").getAttribute("data-bytes"), "70000000");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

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
      { filter: 1, amount: 100 * 1000 ** 3, active: 1, bound: ["*", "*", "5", "*", "0"], periods: [["*", "*", "*", "1-5", "18-23"]] },
    );
    const status = (await json("/alert?action=status")).find((s) => s.id === created.id);
    assert.equal(Number(await card.locator(".current").getAttribute("data-bytes")), status.current);
    assert.equal(Number(await card.locator(".limit").getAttribute("data-bytes")), status.limit);
    assert.match(await card.locator(".desc").textContent(), /5th of every month at 12:00 AM · only weekday evenings/);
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
      { name: "Weekly cap", amount: 2 * 1000 ** 4, bound: ["*", "*", "*", "1", "0"], periods: [] },
    );

    await edited.locator("button.delete").click();
    await edited.locator("button.delete").click();
    await edited.waitFor({ state: "detached" });
    assert.equal((await json("/alert?action=list")).some((a) => a.id === created.id), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  // A limit is stored in bytes: each base writes it with its own units, the exact count is on
  // hover, and the editor shows a limit set in the other base exactly, so saving keeps it.
  test("limits follow the unit base and keep their bytes through the editor", TIMEOUT, async () => {
    const setBase = async (base) => assert.equal((await change(db, `${server.base}/config?web.unit_base=${base}`)).status, 200);
    const cases = [
      { base: 1024, amount: "1.5", unit: "GiB", stored: 1610612736, shown: "1.50 GiB", other: "1.61 GB", editor: ["1536", "MiB"] },
      { base: 1000, amount: "1.5", unit: "GB", stored: 1500000000, shown: "1.50 GB", other: "1.40 GiB", editor: ["1500", "MB"] },
    ];
    try {
      for (const c of cases) {
        await setBase(c.base);
        const page = await openPage(browser);
        await gotoView(page, server.base, "alerts");
        await page.click("#alert-new");
        const units = await page.$$eval("#alert-unit option", (o) => o.map((x) => x.value));
        assert.deepEqual(units, c.base === 1024 ? ["B", "KiB", "MiB", "GiB", "TiB"] : ["B", "kB", "MB", "GB", "TB"]);
        await page.fill("#alert-name", `Cap ${c.base}`);
        await page.fill("#alert-amount", c.amount);
        await page.selectOption("#alert-unit", c.unit);
        await page.click("#alert-save");
        const card = page.locator("article.alert", { has: page.locator(".name", { hasText: new RegExp(`^Cap ${c.base}$`) }) });
        await card.waitFor();
        const stored = (await json("/alert?action=list")).find((a) => a.name === `Cap ${c.base}`);
        assert.equal(stored.amount, c.stored);
        assert.equal(await card.locator(".limit").textContent(), c.shown);
        const exact = await page.evaluate((n) => `${n.toLocaleString()} bytes`, c.stored);
        assert.equal(await card.locator(".limit").getAttribute("title"), exact);
        await page.context().close();

        // The other base writes the same bytes in its own units; the editor keeps them exact.
        await setBase(c.base === 1024 ? 1000 : 1024);
        const other = await openPage(browser);
        await gotoView(other, server.base, "alerts");
        const again = other.locator(`article.alert[data-id='${stored.id}']`);
        await again.waitFor();
        assert.equal(await again.locator(".limit").textContent(), c.other);
        await again.locator("button.edit").click();
        assert.deepEqual([await other.inputValue("#alert-amount"), await other.inputValue("#alert-unit")], c.editor);
        await other.click("#alert-save");
        await other.waitForSelector("#alert-dialog", { state: "hidden" });
        assert.equal((await json("/alert?action=list")).find((a) => a.id === stored.id).amount, c.stored);
        await again.locator("button.delete").click();
        await again.locator("button.delete").click();
        await again.waitFor({ state: "detached" });
        assert.deepEqual(other.errors, []);
        await other.context().close();
      }
    } finally {
      await setBase(1000);
    }
  });

  test("saving an alert unchanged keeps patterns the editor has no preset for", TIMEOUT, async () => {
    const made = await change(db, `${server.base}/alert?action=create&name=Odd&active=0&filter=2&amount=1536&bound=['*','*','*','*','0-5']&periods=[['2027','*','*','*','*'],['*','*','*','0,6','*']]`);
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

  test("binary units chosen here reach the summary and the server's own texts alike", TIMEOUT, async () => {
    const page = await openPage(browser);
    try {
      await gotoView(page, server.base, "settings");
      assert.equal(await page.inputValue("#set-unit-base"), "1000");
      await page.selectOption("#set-unit-base", "1024");
      await page.click("#settings-form button[type=submit]");
      await page.waitForFunction(() => window.kavrin.state.config.unitBase === 1024);
      assert.equal(sql(db, "SELECT value FROM config WHERE key='web.unit_base'"), "1024");
      await gotoView(page, server.base, "summary");
      await page.waitForFunction(() => [...document.querySelectorAll("#summary-table td[data-period='total']")].some((td) => /iB$/.test(td.textContent)));
      // The periods the small-screen page shows too.
      const texts = await page.$$eval("#summary-table tbody tr[data-fl]", (rows) => rows.map((r) => [...r.querySelectorAll("td:is([data-period='today'], [data-period='month'], [data-period='year'], [data-period='total'])")].map((td) => td.textContent)));
      assert.deepEqual(texts, await mobileSummaryCells());
      assert.ok(texts.flat().every((t) => /^\d+\.\d\d (B|KiB|MiB|GiB|TiB)$/.test(t)), texts.flat().join(","));
      assert.deepEqual(page.errors, []);
    } finally {
      assert.equal((await change(db, `${server.base}/config?web.unit_base=1000`)).status, 200);
      await page.context().close();
    }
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

  test("a save that another program's write lock keeps out names the setting", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "settings");
    const stored = sql(db, "SELECT value FROM config WHERE key='web.server_name'");
    // A sqlite3 shell left in a transaction: it holds the lock until its input ends.
    const shell = spawn("sqlite3", [db], { stdio: ["pipe", "pipe", "ignore"] });
    const locked = new Promise((resolve) => shell.stdout.on("data", resolve));
    shell.stdin.write("BEGIN IMMEDIATE;\nSELECT 'locked';\n");
    await locked;
    try {
      await page.fill("#set-server-name", "Kept out");
      await page.click("#settings-form button[type=submit]");
      await page.waitForFunction(() => /^The database is busy: another program holds its write lock, so web.server_name was not saved; the settings before it were\. Try again when the other program is done\.$/.test(document.getElementById("settings-status").textContent));
    } finally {
      shell.stdin.end();
      await new Promise((resolve) => shell.on("close", resolve));
    }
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

describe("filter labels", () => {
  // The text of the elements themselves, without that of a colour dot or a sub-line.
  const ownTexts = (page, selector) =>
    page.$$eval(selector, (nodes) => nodes.map((node) => [...node.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent).join("")));

  // Filter 91's description is blank, so its short name stands in; filter 1 has a description.
  test("are the same text in every view that names a filter", TIMEOUT, async () => {
    sql(db, "INSERT INTO filter (id, desc, name, expr) VALUES (91, '  ', 'bare', 'port 7')");
    try {
      const page = await openPage(browser);
      const shown = {};
      await gotoView(page, server.base, "monitor");
      await page.waitForSelector("#monitor-cards .card[data-fl='91']");
      shown.monitor = await ownTexts(page, "#monitor-cards .card:is([data-fl='1'], [data-fl='91']) .label");
      await gotoView(page, server.base, "summary");
      await page.waitForSelector("#summary-table tr[data-fl='91']");
      shown.summary = await ownTexts(page, "#summary-table tr:is([data-fl='1'], [data-fl='91']) th");
      await gotoView(page, server.base, "history");
      shown.history = await ownTexts(page, "#history-filters label:has(input:is([value='1'], [value='91']))");
      await gotoView(page, server.base, "settings");
      shown.settings = await ownTexts(page, "#set-colours label:has(input:is([data-name='dl'], [data-name='bare']))");
      shown.colourInputs = await page.$$eval("#set-colours input:is([data-name='dl'], [data-name='bare'])", (inputs) => inputs.map((i) => i.getAttribute("aria-label")));
      const both = ["All Downloads", "bare"];
      assert.deepEqual(shown, { monitor: both, summary: both, history: both, settings: both, colourInputs: ["Colour of All Downloads", "Colour of bare"] });
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      sql(db, "DELETE FROM filter WHERE id = 91;");
    }
  });
});

describe("another host's filters", () => {
  // Filter 6 is the laptop's; filter 92, this computer's, was added after it.
  test("are named with their host, listed after this computer's and coloured apart in every view", TIMEOUT, async () => {
    sql(db, "INSERT INTO filter (id, desc, name, expr) VALUES (92, 'Late', 'late', 'port 9')");
    try {
      const label = `Laptop downloads \u00b7 ${HOSTILE_HOST}`;
      const page = await openPage(browser);
      await gotoView(page, server.base, "summary");
      await page.waitForSelector("#summary-table tr[data-fl='92']");
      assert.deepEqual(await page.$$eval("#summary-table tbody tr[data-fl]", (trs) => trs.map((tr) => Number(tr.dataset.fl))), [1, 2, 3, 4, 5, 92, 6]);
      assert.equal(await page.textContent("#summary-table tr[data-fl='6'] th"), label + "dl");
      await gotoView(page, server.base, "monitor");
      await page.waitForSelector("#monitor-cards .card[data-fl='92']");
      assert.deepEqual(await page.$$eval("#monitor-cards .card", (cards) => cards.map((c) => Number(c.dataset.fl))), [1, 2, 3, 4, 5, 92, 6]);
      assert.equal(await page.textContent("#monitor-cards .card[data-fl='6'] .label"), label);
      await gotoView(page, server.base, "history");
      assert.equal(await page.locator("#history-filters label:has(input[value='6'])").textContent(), label);
      await gotoView(page, server.base, "alerts");
      await page.click("#alert-new");
      assert.equal(await page.textContent("#alert-filter option[value='6']"), label);
      for (const scheme of ["light", "dark"]) {
        await page.emulateMedia({ colorScheme: scheme });
        // Apart from every colour this computer's filters may take, not only from those in use.
        const { remote, palette } = await page.evaluate(async (theme) => ({ remote: window.kavrin.colourFor(6), palette: (await import("/js/state.js")).PALETTES[theme] }), scheme);
        assert.equal(palette.length, 8);
        for (const local of palette) assert.ok(leastDifference(remote, local) >= 15, `${scheme}: ${remote} beside ${local}`);
      }
      assert.deepEqual(page.errors, []);
      await page.context().close();

      const pages = { "/m/summary": `Laptop downloads \u00b7 &lt;b&gt;laptop&lt;/b&gt;</td>`, "/m/monitor": `Laptop downloads \u00b7 &lt;b&gt;laptop&lt;/b&gt;</td>`, "/rss.xml": `Laptop downloads \u00b7 &amp;lt;b&amp;gt;laptop&amp;lt;/b&amp;gt;: ` };
      for (const [where, text] of Object.entries(pages)) {
        const body = await (await fetch(server.base + where)).text();
        assert.ok(body.includes(text), `${where}: ${body}`);
      }
    } finally {
      sql(db, "DELETE FROM filter WHERE id = 92;");
    }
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

describe("amounts and colours", () => {
  test("bit rates count in thousands, byte amounts in the unit base with its own names", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    const texts = await page.evaluate(async () => {
      const f = await import("/js/format.js");
      const shown = {};
      for (const base of [1000, 1024]) {
        f.setUnitBase(base);
        const split = (bytes) => Object.values(f.splitAmount(bytes)).map((v) => (typeof v === "object" ? v.name : v));
        shown[base] = [f.formatRate(12500000, true), f.formatRate(1024, false), f.formatAmount(1536), f.formatAmount(1610612736), split(10737418240), split(1500000000), split(1536)];
      }
      f.setUnitBase(window.kavrin.state.config.unitBase);
      return shown;
    });
    assert.deepEqual(texts, {
      1000: ["100.00 Mbit/s", "1.02 kB/s", "1.54 kB", "1.61 GB", [10, "GiB"], [1500, "MB"], [1536, "B"]],
      1024: ["100.00 Mbit/s", "1.00 KiB/s", "1.50 KiB", "1.50 GiB", [10, "GiB"], [1500, "MB"], [1536, "B"]],
    });
    await page.context().close();
  });

  for (const scheme of ["light", "dark"]) {
    test(`default colours stand out from the ${scheme} background and from each other`, TIMEOUT, async () => {
      const page = await openPage(browser, { colorScheme: scheme });
      await gotoView(page, server.base, "monitor");
      const seen = await page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return {
          backgrounds: ["--panel", "--bg"].map((v) => style.getPropertyValue(v).trim()),
          filters: window.kavrin.state.filters.map((f) => ({ id: f.id, name: f.name, local: f.local, colour: window.kavrin.colourFor(f.id) })),
        };
      });
      // The database holds the stock red and green for dl and ul: they are not used.
      assert.equal(seen.filters.length, 6);
      for (const f of seen.filters) {
        for (const background of seen.backgrounds) {
          assert.ok(contrast(f.colour, background) >= 3, `${f.name} ${f.colour} on ${background}: ${contrast(f.colour, background).toFixed(2)}`);
        }
      }
      for (let i = 0; i < seen.filters.length; i++) {
        for (let j = i + 1; j < seen.filters.length; j++) {
          const [a, b] = [seen.filters[i], seen.filters[j]];
          assert.ok(leastDifference(a.colour, b.colour) >= 15, `${a.name} ${a.colour} and ${b.name} ${b.colour}`);
        }
      }
      // Another computer's dl is a filter of its own, with a colour of its own.
      const dls = seen.filters.filter((f) => f.name === "dl");
      assert.deepEqual(dls.map((f) => f.local), [true, false]);
      assert.notEqual(dls[0].colour, dls[1].colour);
      const swatch = await page.$eval("#monitor-cards .card[data-fl='1'] .swatch", (n) => getComputedStyle(n).backgroundColor);
      const [r, g, b] = swatch.match(/\d+/g).map(Number);
      assert.equal("#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join(""), dls[0].colour);
      await page.context().close();
    });
  }

  test("a chosen colour is kept for this computer's filter only", TIMEOUT, async () => {
    sql(db, "UPDATE config SET value='#123456' WHERE key='web.colour_dl'");
    try {
      const page = await openPage(browser);
      await gotoView(page, server.base, "monitor");
      const colours = await page.evaluate(() => [1, 6].map((id) => window.kavrin.colourFor(id)));
      assert.equal(colours[0], "#123456");
      assert.notEqual(colours[1], "#123456");
      await page.context().close();
    } finally {
      sql(db, "UPDATE config SET value='#ff0000' WHERE key='web.colour_dl'");
    }
  });
});

describe("failures shown as such", () => {
  test("a chart library that did not load is named in place of the charts", TIMEOUT, async () => {
    const page = await openPage(browser);
    await page.route("**/lib/uPlot.iife.min.js", (route) => route.fulfill({ status: 404, body: "" }));
    for (const view of ["monitor", "history"]) {
      await gotoView(page, server.base, view);
      const notice = page.locator(`#${view}-chart .chart-missing`);
      await notice.waitFor();
      assert.match(await notice.textContent(), /chart library \/lib\/uPlot\.iife\.min\.js did not load/);
    }
    await page.context().close();
  });
});

describe("refusals shown with the server's reason", () => {
  test("an alert past the most that can be stored says why", TIMEOUT, async () => {
    const stored = Number(sql(db, "SELECT COUNT(*) FROM alert"));
    sql(db, `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${500 - stored}) INSERT INTO alert (id, name, active, bound, filter, amount) SELECT 100000 + i, 'Filler', 0, 0, 1, 1 FROM n;`);
    const page = await openPage(browser);
    try {
      await gotoView(page, server.base, "alerts");
      await page.click("#alert-new");
      await page.fill("#alert-name", "One too many");
      await page.fill("#alert-amount", "1");
      await page.click("#alert-save");
      await page.waitForFunction(() => document.getElementById("alert-error").textContent !== "");
      assert.equal(await page.textContent("#alert-error"), "There are 500 alerts already, the most that can be stored.");
      await page.click("#alert-cancel");
    } finally {
      sql(db, "DELETE FROM alert WHERE id > 100000;");
      await page.context().close();
    }
  });
});

describe("small faults", () => {
  test("the alert editor's error goes once the field is changed", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "alerts");
    await page.click("#alert-new");
    await page.fill("#alert-name", "Tom & Jerry");
    await page.click("#alert-save");
    assert.match(await page.textContent("#alert-error"), /character "&"/);
    await page.fill("#alert-name", "Tom and Jerry");
    assert.equal(await page.textContent("#alert-error"), "");
    await page.click("#alert-cancel");
    await page.context().close();
  });

  test("phone cards show the whole description", TIMEOUT, async () => {
    const page = await openPage(browser, { viewport: SIZES.phone });
    await gotoView(page, server.base, "monitor");
    await page.waitForSelector("#monitor-cards .card[data-fl='3'] .label");
    const cut = await page.$$eval("#monitor-cards .card .label", (labels) => labels.filter((l) => l.scrollWidth > l.clientWidth + 1).map((l) => l.textContent));
    assert.deepEqual(cut, []);
    await page.context().close();
  });
});

// Drags across a chart's plot from one fraction of its width to another.
async function dragAcross(page, selector, from, to) {
  const box = await page.locator(`${selector} .u-over`).boundingBox();
  const y = box.y + box.height / 2;
  await page.mouse.move(box.x + box.width * from, y);
  await page.mouse.down();
  await page.mouse.move(box.x + box.width * ((from + to) / 2), y, { steps: 4 });
  await page.mouse.move(box.x + box.width * to, y, { steps: 4 });
  await page.mouse.up();
}

describe("the monitor tells counting from not counting", () => {
  const CAPTURE_TABLE = "CREATE TABLE captureState (adapter TEXT PRIMARY KEY, backend TEXT NOT NULL, packets INTEGER, drops INTEGER, updated INTEGER NOT NULL)";
  const FILTER_TABLE = "CREATE TABLE captureFilterState (adapter TEXT NOT NULL, filter INTEGER NOT NULL, backend TEXT NOT NULL, PRIMARY KEY (adapter, filter))";

  test("a stopped capture is announced with its last sample, and its silence drawn as a gap", TIMEOUT, async () => {
    const newest = Number(sql(db, "SELECT MAX(ts) FROM data WHERE fl IN (SELECT id FROM filter WHERE host IS NULL)"));
    // eth0 leaves two filters to the ring; wlan0 counts all of its own way.
    sql(db, `${CAPTURE_TABLE}; INSERT INTO captureState VALUES ('eth0', 'kernel', NULL, NULL, ${newest}), ('wlan0', 'ring', 5000, 7, ${newest});
      ${FILTER_TABLE}; INSERT INTO captureFilterState VALUES ('eth0', 1, 'kernel'), ('eth0', 2, 'ring'), ('eth0', 4, 'ring'), ('wlan0', 1, 'ring');`);
    try {
      const page = await openPage(browser);
      await gotoView(page, server.base, "monitor");
      await page.waitForSelector("#monitor-notice:not([hidden])");
      const clock = new Date(newest * 1000).toLocaleTimeString("en-US", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
      assert.equal(await page.textContent("#monitor-notice"), `Nothing has been counted since ${clock}, the time of the newest sample: the capture is not running.`);
      assert.equal(await page.textContent("#capture-state"), "The capture is not running.");
      await page.waitForFunction((t) => window.kavrin.drawnData().data[0].includes(t), newest - 10);
      const drawn = await page.evaluate(() => window.kavrin.drawnData());
      const at = (t) => drawn.data[0].indexOf(t);
      const series = (fl) => drawn.data[1 + drawn.ids.indexOf(fl)];
      // Filter 4 has no second rows: zero while the capture counted, a gap once it stopped.
      assert.equal(series(4)[at(newest - 10)], 0);
      const last = drawn.data[0][drawn.data[0].length - 1];
      assert.ok(last > newest, "the graph runs on to the server's time");
      for (const fl of drawn.ids) assert.equal(series(fl)[at(last)], null, `filter ${fl} after the stop`);

      // Running again: the notice goes and the status names the adapters and their backends.
      const now = nowSeconds();
      sql(db, `UPDATE captureState SET updated=${now + 3600}`);
      await page.waitForSelector("#monitor-notice[hidden]", { state: "attached", timeout: 15000 });
      assert.equal(await page.textContent("#capture-state"), "The capture is counting on eth0 (kernel; All Uploads, Internet Uploads through the ring); wlan0 (ring, 5,000 packets, 7 dropped).");
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      sql(db, "DROP TABLE captureState; DROP TABLE captureFilterState");
    }
  });

  test("a drag-zoom stays through refreshes until it is reset", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    await page.waitForSelector("#monitor-chart .u-over");
    await dragAcross(page, "#monitor-chart", 0.3, 0.6);
    await page.waitForSelector("#monitor-chart[data-zoom]");
    const zoom = await page.getAttribute("#monitor-chart", "data-zoom");
    const polls = await page.evaluate(() => window.kavrin.drawnData().data[0].at(-1));
    await page.waitForFunction((t) => window.kavrin.drawnData().data[0].at(-1) >= t + 2, polls, { timeout: 15000 });
    assert.equal(await page.getAttribute("#monitor-chart", "data-zoom"), zoom);
    await page.click("#monitor-zoom-reset");
    await page.waitForSelector("#monitor-chart:not([data-zoom])");
    assert.equal(await page.isVisible("#monitor-zoom-reset"), false);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a touch on a phone shows the values under the finger", TIMEOUT, async () => {
    const page = await openPage(browser, { viewport: SIZES.phone, hasTouch: true, isMobile: true });
    await gotoView(page, server.base, "monitor");
    await page.waitForSelector("#monitor-chart .u-over");
    assert.equal(await page.isVisible("#monitor-chart .u-legend"), false, "the legend is hidden at this width");
    await page.locator("#monitor-chart .u-over").scrollIntoViewIfNeeded();
    const box = await page.locator("#monitor-chart .u-over").boundingBox();
    await page.touchscreen.tap(box.x + box.width * 0.5, box.y + box.height * 0.5);
    await page.waitForSelector("#monitor-chart .chart-tip:not([hidden])");
    assert.match(await page.textContent("#monitor-chart .chart-tip"), /^\d\d:\d\d:\d\d.*All Downloads: (\d+\.\d\d [kMG]?B\/s|not counted)/);
    await gotoView(page, server.base, "history");
    // The bars are drawn and nothing above them (the alert-window picker) moves them any more.
    await page.waitForFunction(() => Number(document.getElementById("history-chart").dataset.bars) > 0);
    await page.waitForLoadState("networkidle");
    await page.locator("#history-chart .u-over").scrollIntoViewIfNeeded();
    const bars = await page.locator("#history-chart .u-over").boundingBox();
    await page.touchscreen.tap(bars.x + bars.width * 0.5, bars.y + bars.height * 0.5);
    await page.waitForSelector("#history-chart .chart-tip:not([hidden])");
    assert.match(await page.textContent("#history-chart .chart-tip"), /All Downloads: \d+\.\d\d [kMG]?B/);
    await page.context().close();
  });
});

describe("history on a time axis", () => {
  test("days without traffic are empty buckets and today is marked as partial", TIMEOUT, async () => {
    // The page's clock stands at the moment the emptied day is chosen: both count from one today.
    const page = await openPage(browser);
    const now = Date.now();
    await page.clock.setFixedTime(now);
    const start = new Date(now);
    start.setHours(0, 0, 0, 0);
    start.setDate(start.getDate() - 3);
    const from = Math.floor(start.getTime() / 1000);
    start.setDate(start.getDate() + 1); // a day of 23 or 25 hours where daylight saving changes
    const to = Math.floor(start.getTime() / 1000);
    const saved = sql(db, `SELECT ts || ',' || dr || ',' || vl || ',' || fl FROM data WHERE ts > ${from} AND ts <= ${to}`);
    sql(db, `DELETE FROM data WHERE ts > ${from} AND ts <= ${to}`);
    // Today has traffic even when the fixture's rows were made before the last midnight.
    const today = `(${Math.floor(now / 1000)}, 1, 1000, 1)`;
    sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES ${today}`);
    try {
      await gotoView(page, server.base, "history");
      await page.click("[data-preset='week']");
      await page.waitForSelector("#history-table tbody tr.empty");
      const rows = await page.$$eval("#history-table tbody tr[data-ts]", (trs) => trs.map((tr) => ({ cls: tr.className, label: tr.querySelector("th").textContent })));
      assert.equal(rows.length, 7, JSON.stringify(rows));
      assert.equal(rows.filter((r) => r.cls.includes("empty")).length, 1);
      assert.equal(rows.findIndex((r) => r.cls.includes("empty")), 3);
      assert.ok(rows[6].cls.includes("partial") && rows[6].label.endsWith(" (so far)"), JSON.stringify(rows[6]));
      assert.equal(rows.filter((r) => r.cls.includes("partial")).length, 1);
      assert.equal(await page.getAttribute("#history-chart", "data-partial"), "6");
      await page.context().close();
    } finally {
      sql(db, `DELETE FROM data WHERE (ts, dr, vl, fl) = ${today}`);
      if (saved) sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES ${saved.split("\n").map((r) => `(${r})`).join(",")}`);
    }
  });

  for (const [size, viewport] of Object.entries(SIZES)) {
    test(`hourly labels do not overlap and are enough at ${size} width; the y axis keeps one unit`, TIMEOUT, async () => {
      const page = await openPage(browser, { viewport });
      await gotoView(page, server.base, "history");
      await page.click("[data-preset='week']");
      await page.selectOption("#history-group", "1");
      await page.click("#history-form button[type=submit]");
      await page.waitForFunction(() => Number(document.getElementById("history-chart").dataset.bars) > 100);
      const labels = JSON.parse(await page.getAttribute("#history-chart", "data-axis-labels"));
      assert.ok(labels.length >= 4, `${labels.length} labels`);
      for (let i = 1; i < labels.length; i++) assert.ok(labels[i].left > labels[i - 1].right, `${labels[i - 1].text} / ${labels[i].text}`);
      const canvas = await page.$eval("#history-chart canvas", (c) => c.getBoundingClientRect().width);
      assert.ok(labels[0].left >= 0 && labels[labels.length - 1].right <= canvas, `${JSON.stringify(labels)} within ${canvas} px`);
      const units = JSON.parse(await page.getAttribute("#history-chart", "data-y-labels")).map((t) => t.split(" ")[1]);
      assert.equal(new Set(units).size, 1, units.join(","));
      await page.context().close();
    });
  }

  test("axis labels share the unit of the axis top", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "monitor");
    const labels = await page.evaluate(async () => {
      const f = await import("/js/format.js");
      const ticks = (mb) => [f.axisLabels([0, 500 * mb, 1000 * mb, 1500 * mb], 1600 * mb), f.axisLabels([0, 250000, 500000], 600000, "bits", "/s")];
      f.setUnitBase(1024);
      const binary = ticks(1024 ** 2);
      f.setUnitBase(1000);
      const decimal = ticks(1000 ** 2);
      f.setUnitBase(window.kavrin.state.config.unitBase);
      return [binary, decimal];
    });
    assert.deepEqual(labels, [
      [["0.00 GiB", "0.49 GiB", "0.98 GiB", "1.46 GiB"], ["0 Mbit/s", "2 Mbit/s", "4 Mbit/s"]],
      [["0.0 GB", "0.5 GB", "1.0 GB", "1.5 GB"], ["0 Mbit/s", "2 Mbit/s", "4 Mbit/s"]],
    ]);
    await page.context().close();
  });

  test("a drag zooms into buckets, stays through a redraw, and can become the query's range", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "history");
    await page.click("[data-preset='week']");
    await page.waitForFunction(() => Number(document.getElementById("history-chart").dataset.bars) > 0);
    await dragAcross(page, "#history-chart", 0.2, 0.5);
    await page.waitForSelector("#history-zoom:not([hidden])");
    const zoom = await page.getAttribute("#history-chart", "data-zoom");
    await page.keyboard.press("u"); // a change of preference redraws the chart
    await page.waitForFunction(() => Number(document.getElementById("history-chart").dataset.bars) > 0);
    assert.equal(await page.getAttribute("#history-chart", "data-zoom"), zoom);
    const [firstEnd, lastEnd] = zoom.split("-").map(Number);
    await page.click("#history-zoom-range");
    await page.waitForSelector("#history-zoom[hidden]", { state: "attached" });
    const iso = (t) => new Date(t * 1000).toLocaleDateString("sv-SE");
    assert.equal(await page.inputValue("#history-to"), iso(lastEnd - 1));
    assert.equal(await page.inputValue("#history-from"), iso(firstEnd - 86400));
    await page.waitForFunction((n) => document.querySelectorAll("#history-table tbody tr[data-ts]").length === n, Math.round((lastEnd - firstEnd) / 86400) + 1);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

describe("views that wait for the server", () => {
  for (const [view, route, selector] of [
    ["summary", "**/summary", "#summary-status"],
    ["history", "**/query?*", "#history-chart p"],
  ]) {
    test(`${view} shows that it is loading, then what failed`, TIMEOUT, async () => {
      const page = await openPage(browser);
      let release;
      const held = new Promise((r) => (release = r));
      await page.route(route, async (r) => {
        await held;
        await r.continue();
      });
      await gotoView(page, server.base, view);
      await page.waitForSelector(`${selector}.loading`);
      assert.match(await page.textContent(selector), /^Loading/);
      release();
      await page.waitForSelector(`${selector}.loading`, { state: "detached", timeout: 15000 }).catch(() => page.waitForSelector(`${selector}.loading`, { state: "hidden" }));
      await page.context().close();

      const failing = await openPage(browser);
      await failing.route(route, (r) => r.abort());
      await gotoView(failing, server.base, view);
      await failing.waitForSelector(`${selector}.error-note`);
      assert.match(await failing.textContent(selector), /could not be loaded/);
      await failing.context().close();
    });
  }
});

describe("filters in settings", () => {
  test("are listed, added with the expression checked as krdb checks it, and removed", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, server.base, "settings");
    await page.waitForSelector("#filter-table tbody tr[data-id='6']");
    assert.equal(await page.$$eval("#filter-table tbody tr", (trs) => trs.length), 6);
    assert.equal(await page.textContent("#filter-table tr[data-id='6'] td:last-child"), `from ${HOSTILE_HOST}`);

    const attempts = [
      { name: "web-dl", desc: "Web", expr: "tcp port 80", error: /The filter name 'web-dl' is not valid/ },
      { name: "dl", desc: "Again", expr: "tcp port 80", error: /A filter named 'dl' already exists/ },
      { name: "webdl", desc: "Web downloads", expr: "dst hst {adapter}", error: /The filter expression 'dst hst \{adapter\}' does not compile/ },
    ];
    for (const a of attempts) {
      await page.fill("#filter-name", a.name);
      await page.fill("#filter-desc", a.desc);
      await page.fill("#filter-expr", a.expr);
      await page.click("#filter-add");
      await page.waitForFunction(() => document.getElementById("filter-error").textContent !== "");
      assert.match(await page.textContent("#filter-error"), a.error);
    }
    assert.equal(sql(db, "SELECT COUNT(*) FROM filter"), "6");

    await page.fill("#filter-expr", "src port 80 and dst host {adapter} and not (src net {lan})");
    assert.equal(await page.textContent("#filter-error"), "", "the error goes once the field changes");
    await page.click("#filter-add");
    await page.waitForSelector("#filter-table tbody tr:has-text('Web downloads')");
    const id = Number(sql(db, "SELECT id FROM filter WHERE name='webdl' AND host IS NULL"));
    assert.equal(sql(db, `SELECT expr FROM filter WHERE id=${id}`), "src port 80 and dst host {adapter} and not (src net {lan})");
    await page.waitForFunction((n) => window.kavrin.state.filters.some((f) => f.id === n), id);

    sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES (${nowSeconds() - 3600}, 3600, 5, ${id})`);
    const remove = page.locator(`#filter-table tr[data-id='${id}'] button.remove`);
    await remove.click();
    assert.equal(await remove.textContent(), "Press again to remove");
    await remove.click();
    await page.waitForSelector(`#filter-table tr[data-id='${id}']`, { state: "detached" });
    assert.equal(sql(db, `SELECT COUNT(*) FROM filter WHERE id=${id}`), "0");
    assert.equal(sql(db, `SELECT COUNT(*) FROM data WHERE fl=${id}`), "0");
    // The three refusals are logged by the browser as failed requests; nothing else went wrong.
    assert.deepEqual(page.errors.filter((e) => !/status of 400 \(Bad Request\)/.test(e)), []);
    await page.context().close();
  });
});

describe("a filter added in the browser", () => {
  test("waits for the capture, then says since when it is counted, also after a reload", TIMEOUT, async () => {
    const page = await openPage(browser);
    let id = null;
    try {
      await gotoView(page, server.base, "settings");
      await page.fill("#filter-name", "late");
      await page.fill("#filter-desc", "Late web");
      await page.fill("#filter-expr", "tcp port 8080");
      await page.click("#filter-add");
      await page.waitForSelector("#filter-table tbody tr:has-text('Late web')");
      id = Number(sql(db, "SELECT id FROM filter WHERE name='late' AND host IS NULL"));
      const note = `#filter-table tr[data-id='${id}'] .counting`;
      await page.waitForSelector(note);
      assert.equal(await page.textContent(note), " · waiting for the capture");
      await gotoView(page, server.base, "monitor");
      const card = `#monitor-cards .card[data-fl='${id}'] .counting`;
      await page.waitForSelector(card);
      assert.equal(await page.textContent(card), "waiting for the capture");

      // The capture's pass at taken lists the filter on eth0.
      const taken = nowSeconds() - 3;
      sql(db, `CREATE TABLE captureState (adapter TEXT PRIMARY KEY, backend TEXT NOT NULL, packets INTEGER, drops INTEGER, updated INTEGER NOT NULL);
        CREATE TABLE captureFilterState (adapter TEXT NOT NULL, filter INTEGER NOT NULL, backend TEXT NOT NULL, PRIMARY KEY (adapter, filter));
        INSERT INTO captureState VALUES ('eth0', 'kernel', NULL, NULL, ${taken}); INSERT INTO captureFilterState VALUES ('eth0', ${id}, 'kernel');`);
      const clock = await page.evaluate((t) => new Intl.DateTimeFormat(undefined, { hour: "2-digit", minute: "2-digit", second: "2-digit", hourCycle: "h23" }).format(new Date(t * 1000)), taken);
      await page.waitForFunction(([selector, text]) => document.querySelector(selector)?.textContent === text, [card, `counting since ${clock}`], { timeout: 15000 });
      await page.reload();
      await page.waitForSelector("body[data-ready='1']");
      await page.waitForSelector(card);
      assert.equal(await page.textContent(card), `counting since ${clock}`);
      // Filters not added here say nothing of it.
      assert.equal(await page.$$eval("#monitor-cards .card .counting:not([hidden])", (nodes) => nodes.length), 1);
      assert.deepEqual(page.errors, []);
    } finally {
      await page.context().close();
      sql(db, `DROP TABLE IF EXISTS captureState; DROP TABLE IF EXISTS captureFilterState; ${id ? `DELETE FROM filter WHERE id = ${id};` : ""}`);
    }
  });
});

describe("coverage", () => {
  // Two hours of seconds counted, 30 of them missed shortly before now, in this month (the summary
  // lists this month's), and traffic now, so that today is a day of the history even when the
  // fixture was made before the last midnight; removed again at the end.
  test("partly counted periods are marked and the missed stretch is listed", TIMEOUT, async () => {
    const now = await clockWithinMonth(40);
    const gap = { start: now - 40, end: now - 10, missing: 30 };
    sql(
      db,
      `INSERT INTO filter (id, desc, name, expr) VALUES (90, 'Seconds counted', 'coverage', '{seen}');
       WITH RECURSIVE s(t) AS (SELECT ${now - 7200} UNION ALL SELECT t + 1 FROM s WHERE t < ${now})
       INSERT INTO data SELECT t, 1, 1, 90 FROM s WHERE t <= ${gap.start} OR t > ${gap.end};
       INSERT INTO data (ts, dr, vl, fl) VALUES (${now}, 1, 1000, 1);`,
    );
    try {
      const page = await openPage(browser);
      await gotoView(page, server.base, "summary");
      await page.waitForSelector("#summary-table tr.coverage td.part-counted[data-period='total']");
      const gaps = await page.$$eval("#summary-gaps li", (items) => items.map((li) => ({ start: Number(li.dataset.start), end: Number(li.dataset.end), missing: Number(li.dataset.missing) })));
      assert.deepEqual(gaps, [gap]);
      assert.match(await page.textContent("#summary-gaps"), /30 s not counted/);
      // The earlier periods show their own coverage; the estimate stands on this month's.
      const shownCoverage = await page.$$eval("#summary-table tr.coverage td[data-period]", (tds) => Object.fromEntries(tds.map((td) => [td.dataset.period, td.dataset.coverage])));
      const told = (await json("/summary")).coverage;
      for (const period of ["yesterday", "lastMonth"]) assert.equal(shownCoverage[period], told[period] == null ? "" : String(told[period]), period);
      assert.equal(shownCoverage.estimate, shownCoverage.month);
      // On a phone the header is hidden: each share of counted time names its period as the header does.
      await page.setViewportSize({ width: 360, height: 740 });
      const headers = await page.$$eval("#summary-table thead th.num:not(.window-col)", (ths) => ths.map((th) => `"${th.textContent}"`));
      const named = await page.$$eval("#summary-table tr.coverage td[data-period]", (tds) => tds.map((td) => getComputedStyle(td, "::before").content));
      assert.deepEqual(named, headers);
      await page.setViewportSize({ width: 1280, height: 720 });

      // The history opens on the last seven days: only today's is counted in part.
      await gotoView(page, server.base, "history");
      await page.waitForSelector("#history-table tbody th.part-counted");
      const marked = await page.$$eval("#history-table tbody th.part-counted", (ths) => ths.map((th) => Number(th.parentElement.dataset.ts)));
      assert.equal(marked.length, 1);
      const dayStart = new Date(marked[0] * 1000 - 1000);
      dayStart.setHours(0, 0, 0, 0);
      assert.ok(marked[0] >= gap.end && dayStart.getTime() / 1000 <= gap.start, `the day ending ${marked[0]} holds the stretch`);
      await page.waitForSelector("#history-gaps li");
      assert.equal(await page.getAttribute("#history-gaps li", "data-missing"), "30");
      assert.deepEqual(page.errors, []);
      await page.context().close();
    } finally {
      sql(db, `DELETE FROM data WHERE fl = 90 OR (ts, dr, vl, fl) = (${now}, 1, 1000, 1); DELETE FROM filter WHERE id = 90;`);
    }
  });
});

// A server in UTC whose capture's record of counted seconds begins five days back: it missed the
// whole day three days back, and 30 seconds a minute ago; no traffic is stored for the missed day
// nor for the day before the record began. Filter 94 has no samples at all.
describe("time not counted", () => {
  const DAY = 86400;
  let gapDir;
  let gapServer;
  let now;
  let midnight;

  before(async () => {
    gapDir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-webui-gaps-"));
    const port = await freePort();
    // The views' week must not move on while the test runs: the last minutes of a day are waited out.
    for (now = nowSeconds(); now % DAY > DAY - 120; now = nowSeconds()) await new Promise((resolve) => setTimeout(resolve, 1000));
    midnight = now - (now % DAY);
    const lastHour = Math.floor((now - 200) / 3600) * 3600;
    const extra = `INSERT INTO filter (id, desc, name, expr) VALUES (93, 'Seconds counted', 'coverage', '{seen}'), (94, 'Quiet', 'quiet', 'port 9');
      WITH RECURSIVE h(t) AS (SELECT ${midnight - 5 * DAY + 3600} UNION ALL SELECT t + 3600 FROM h WHERE t < ${lastHour})
        INSERT INTO data SELECT t, 3600, 3600, 93 FROM h WHERE t <= ${midnight - 3 * DAY} OR t > ${midnight - 2 * DAY};
      WITH RECURSIVE s(t) AS (SELECT ${lastHour + 1} UNION ALL SELECT t + 1 FROM s WHERE t < ${now})
        INSERT INTO data SELECT t, 1, 1, 93 FROM s WHERE t <= ${now - 80} OR t > ${now - 50};
      DELETE FROM data WHERE fl <> 93 AND ((ts > ${midnight - 3 * DAY} AND ts <= ${midnight - 2 * DAY}) OR (ts > ${midnight - 6 * DAY} AND ts <= ${midnight - 5 * DAY}))`;
    gapServer = await startServer(makeDatabase(gapDir, port, extra), "127.0.0.1", port, [], { TZ: "UTC" });
  });

  after(async () => {
    if (gapServer) await gapServer.stop();
    if (gapDir) fs.rmSync(gapDir, { recursive: true, force: true });
  });

  test("a stopped stretch is a break in the monitor's line, not a rate of zero", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, gapServer.base, "monitor");
    // Filter 94 counted nothing: zero where the capture counted, a gap where it did not.
    const at = (seconds) => page.waitForFunction(
      ([t, expected]) => {
        const drawn = window.kavrin.drawnData();
        const i = drawn.data[0].indexOf(t);
        return i >= 0 && drawn.data[1 + drawn.ids.indexOf(94)][i] === expected;
      },
      seconds,
      { timeout: 20000 },
    );
    await at([now - 100, 0]);
    await at([now - 65, null]);
    await at([now - 49, 0]);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("a day not counted is named so in the history and the feed; days before counting began are left out", TIMEOUT, async () => {
    const page = await openPage(browser);
    await gotoView(page, gapServer.base, "history");
    await page.waitForSelector("#history-table tbody tr.not-counted");
    const rows = await page.$$eval("#history-table tbody tr[data-ts]", (trs) => trs.map((tr) => ({ ts: Number(tr.dataset.ts), notCounted: tr.classList.contains("not-counted"), cells: [...tr.querySelectorAll("td")].map((td) => td.textContent) })));
    // The week's first day lies before the record and has no traffic.
    assert.deepEqual(rows.map((r) => r.ts), [-4, -3, -2, -1, 0, 1].map((d) => midnight + d * DAY));
    assert.deepEqual(rows.map((r) => r.notCounted), [false, false, true, false, false, false]);
    assert.deepEqual(rows[2].cells, ["not counted", "not counted"]);
    assert.equal(await page.getAttribute("#history-chart", "data-not-counted"), "[2]");
    assert.deepEqual(page.errors, []);
    await page.context().close();

    const feed = await (await fetch(gapServer.base + "/rss.xml")).text();
    const descriptions = [...feed.matchAll(/<item><title>[^<]*<\/title><description>([^<]*)<\/description>/g)].map((m) => m[1]);
    assert.ok(descriptions[2].startsWith(`On ${new Date((midnight - 3 * DAY) * 1000).toLocaleDateString("en-GB", { weekday: "long", day: "2-digit", month: "long", year: "numeric", timeZone: "UTC" }).replace(",", "")}`), descriptions[2]);
    assert.match(descriptions[2], /&lt;br&gt;All Downloads: not counted&lt;br&gt;/);
    assert.match(descriptions[5], /&lt;br&gt;All Downloads: before counting began&lt;br&gt;/);
    assert.match(descriptions[1], /&lt;br&gt;All Downloads: \d+\.\d\d [kMG]?B&lt;br&gt;/);
  });
});

// The server runs in UTC, the browser elsewhere: every view cuts days on the server's calendar.
describe("one calendar: the server's", () => {
  let zoneDir;
  let zoneServer;
  const FRESH = 91; // a filter that counted only the last seconds, as on a fresh install

  before(async () => {
    zoneDir = fs.mkdtempSync(path.join(os.tmpdir(), "kavrin-webui-zone-"));
    const port = await freePort();
    const now = nowSeconds();
    const fresh = `INSERT INTO filter (id, desc, name, expr) VALUES (${FRESH}, 'Fresh', 'fresh', 'port 7');
      INSERT INTO data (ts, dr, vl, fl) VALUES (${now - 20},1,700,${FRESH}),(${now - 10},1,300,${FRESH})`;
    zoneServer = await startServer(makeDatabase(zoneDir, port, fresh), "127.0.0.1", port, [], { TZ: "UTC" });
  });

  after(async () => {
    if (zoneServer) await zoneServer.stop();
    if (zoneDir) fs.rmSync(zoneDir, { recursive: true, force: true });
  });

  async function shownRange(page, from, to, group) {
    await page.waitForSelector(`#history-table[data-range='${from} ${to} ${group}'] tbody tr[data-ts]`);
    return page.$$eval("#history-table tbody tr[data-ts]", (trs) =>
      trs.map((tr) => ({ ts: Number(tr.dataset.ts), cls: tr.className, label: tr.querySelector("th").textContent, bytes: Object.fromEntries([...tr.querySelectorAll("td[data-fl]")].map((td) => [td.dataset.fl, Number(td.dataset.bytes || 0)])) })),
    );
  }

  for (const zone of ["Pacific/Kiritimati", "America/Los_Angeles"]) {
    test(`a browser in ${zone} shows the server's today and its last seven days`, TIMEOUT, async () => {
      const day = await (await fetch(`${zoneServer.base}/calendar`)).json();
      assert.equal(day.zone, "UTC");
      const today = await (await fetch(`${zoneServer.base}/calendar?from=${day.today}&to=${day.today}&group=2`)).json();
      const page = await openPage(browser, { timezoneId: zone });
      assert.equal(await page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), zone);

      await gotoView(page, zoneServer.base, "summary");
      const cell = "#summary-table tr[data-fl='1'] td[data-period='today']";
      await page.waitForSelector(cell);
      const summaryToday = Number(await page.getAttribute(cell, "data-bytes"));
      assert.ok(summaryToday > 0);
      assert.equal(await page.textContent("#calendar-zone"), "Days in UTC time");
      assert.ok(await page.isVisible("#calendar-zone"));

      await gotoView(page, zoneServer.base, "history");
      const week = await shownRange(page, addIsoDays(day.today, -6), day.today, 2);
      assert.equal(week.length, 7, JSON.stringify(week));
      assert.ok(week.every((r) => r.ts <= today.end), "no day after today");
      assert.equal(week[6].ts, today.end);
      assert.ok(week[6].cls.includes("partial") && week[6].label.endsWith(" (so far)"), JSON.stringify(week[6]));
      assert.equal(week.filter((r) => r.cls.includes("partial")).length, 1);

      await page.click("[data-preset='today']");
      const hours = await shownRange(page, day.today, day.today, 1);
      assert.equal(hours.reduce((sum, r) => sum + r.bytes["1"], 0), summaryToday);
      assert.ok(hours.every((r) => r.ts > today.from && r.ts <= today.end), JSON.stringify(hours));
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }

  test("a filter that has counted only seconds shows today alone, marked as so far", TIMEOUT, async () => {
    const day = await (await fetch(`${zoneServer.base}/calendar`)).json();
    const page = await openPage(browser, { timezoneId: "Pacific/Kiritimati" });
    await gotoView(page, zoneServer.base, "history");
    await page.waitForSelector(`#history-filters input[value='${FRESH}']`);
    for (const box of await page.$$("#history-filters input:checked")) await box.uncheck();
    await page.check(`#history-filters input[value='${FRESH}']`);
    await page.click("[data-preset='week']");
    await page.waitForFunction((fl) => document.querySelector(`#history-table thead th.num`)?.textContent === "Fresh" && document.querySelector("#history-table tbody tr[data-ts]"), FRESH);
    const rows = await shownRange(page, addIsoDays(day.today, -6), day.today, 2);
    assert.equal(rows.length, 1, JSON.stringify(rows));
    assert.ok(rows[0].cls.includes("partial") && rows[0].label.endsWith(" (so far)"), JSON.stringify(rows[0]));
    assert.equal(rows[0].bytes[String(FRESH)], 1000);
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });
});

// What a phone, a single bucket, a range of years or another locale does to the views.
describe("charts, widths and clocks", () => {
  const PHONE = { width: 360, height: 740 };
  const MONTH = /\b(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)\b/;
  // Today has traffic even when the fixture's rows were made before the last midnight.
  let todays;
  before(() => {
    const now = nowSeconds();
    todays = `(${now}, 1, 1000, 1), (${now}, 1, 500, 2)`;
    sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES ${todays}`);
  });
  after(() => sql(db, `DELETE FROM data WHERE (ts, dr, vl, fl) IN (VALUES ${todays})`));

  async function today() {
    return (await json("/calendar")).today;
  }

  async function showHistory(page, from, to, group) {
    await gotoView(page, server.base, "history");
    await page.fill("#history-from", from);
    await page.fill("#history-to", to);
    await page.selectOption("#history-group", String(group));
    await page.click("#history-form button[type=submit]");
    await page.waitForSelector(`#history-table[data-range='${from} ${to} ${group}'] tbody tr[data-ts]`);
    await page.waitForFunction(() => document.getElementById("history-chart").dataset.axisLabels);
    return {
      rows: await page.$$eval("#history-table tbody tr[data-ts]", (trs) => trs.map((tr) => ({ ts: Number(tr.dataset.ts), label: tr.querySelector("th").textContent }))),
      labels: JSON.parse(await page.getAttribute("#history-chart", "data-axis-labels")),
      canvas: await page.$eval("#history-chart canvas", (c) => c.getBoundingClientRect().width),
    };
  }

  test("every view and small-screen page fits 360 px without scrolling sideways", TIMEOUT, async () => {
    const page = await openPage(browser, { viewport: PHONE });
    const width = () => document.documentElement.scrollWidth;
    for (const view of VIEWS) {
      await gotoView(page, server.base, view);
      await page.waitForLoadState("networkidle");
      assert.ok((await page.evaluate(width)) <= PHONE.width, `${view} is ${await page.evaluate(width)} px wide`);
    }
    for (const mobile of ["/m/", "/m/monitor", "/m/summary", "/m/about"]) {
      await page.goto(server.base + mobile);
      assert.ok((await page.evaluate(width)) <= PHONE.width, `${mobile} is ${await page.evaluate(width)} px wide`);
    }
    // Each small summary amount is named by its period, as the hidden header would.
    await page.goto(server.base + "/m/summary");
    const named = await page.$$eval("#summary tbody tr:first-child td.amt", (tds) => tds.map((td) => getComputedStyle(td, "::before").content));
    assert.deepEqual(named, ['"Today"', '"Month"', '"Year"', '"Total"']);

    // What used to stand off-screen: the Remove buttons and the history's second filter.
    await gotoView(page, server.base, "settings");
    await page.waitForSelector("#filter-table button.remove");
    const rights = await page.$$eval("#filter-table button.remove", (buttons) => buttons.map((b) => b.getBoundingClientRect().right));
    assert.ok(rights.length > 0 && rights.every((r) => r <= PHONE.width), JSON.stringify(rights));
    await gotoView(page, server.base, "history");
    await page.waitForSelector("#history-table tbody tr[data-ts]");
    assert.ok(await page.$eval("#history-table", (t) => t.scrollWidth <= t.parentElement.clientWidth), "the history table fits its panel");
    assert.deepEqual(page.errors, []);
    await page.context().close();
  });

  test("the small live page takes new figures in place, and offers a refresh link without scripts", TIMEOUT, async () => {
    const fast = /^7\.\d\d GB\/s$/;
    try {
      const page = await openPage(browser);
      await page.goto(server.base + "/m/monitor");
      assert.equal(await page.textContent("#refresh-note"), "The figures update every five seconds.");
      await page.evaluate(() => (window.notReloaded = true));
      assert.doesNotMatch(await page.textContent("#monitor td.amt"), fast);
      // Seconds from now on, which the page has not shown yet.
      const now = nowSeconds();
      sql(db, `INSERT INTO data (ts, dr, vl, fl) VALUES ${Array.from({ length: 40 }, (_, i) => `(${now + i}, 1, 7000000000, 1)`).join(",")}`);
      await page.waitForFunction((source) => new RegExp(source).test(document.querySelector("#monitor td.amt").textContent), fast.source, { timeout: 30000 });
      assert.equal(await page.evaluate(() => window.notReloaded), true);
      assert.deepEqual(page.errors, []);
      await page.context().close();

      const plain = await openPage(browser, { javaScriptEnabled: false });
      await plain.goto(server.base + "/m/monitor");
      assert.equal(await plain.getAttribute("#refresh-note a", "href"), "/m/monitor");
      assert.equal(await plain.locator("meta[http-equiv]").count(), 0);
      await plain.context().close();
    } finally {
      sql(db, `DELETE FROM data WHERE vl = 7000000000`);
    }
  });

  for (const [size, viewport] of Object.entries(SIZES)) {
    for (const [group, name] of [[3, "month"], [4, "year"]]) {
      test(`a single ${name} is a bar of readable width under its label at ${size} width`, TIMEOUT, async () => {
        const page = await openPage(browser, { viewport });
        const day = await today();
        const { rows, labels, canvas } = await showHistory(page, day, day, group);
        assert.equal(rows.length, 1);
        assert.ok(Number(await page.getAttribute("#history-chart", "data-bar-width")) >= 24, "bar width");
        assert.equal(labels.length, 1, JSON.stringify(labels));
        assert.equal(labels[0].text, rows[0].label.replace(/ \(so far\)$/, ""));
        assert.ok(labels[0].left >= 0 && labels[0].right <= canvas, JSON.stringify([labels, canvas]));
        assert.deepEqual(page.errors, []);
        await page.context().close();
      });
    }
  }

  test("days name their year when the range spans years, and only then", TIMEOUT, async () => {
    const page = await openPage(browser);
    const day = await today();
    const years = await showHistory(page, `${Number(day.slice(0, 4)) - 5}-01-01`, day, 2);
    assert.ok(years.rows.length >= 40, `${years.rows.length} days`);
    const yearOf = (ts) => String(new Date((ts - 1) * 1000).getFullYear());
    for (const row of years.rows) assert.ok(row.label.includes(yearOf(row.ts)), row.label);
    // The axis names the year on its first day and wherever it changes.
    years.labels.forEach((l, k) => {
      if (k === 0 || yearOf(l.ts) !== yearOf(years.labels[k - 1].ts)) assert.ok(l.text.includes(yearOf(l.ts)), JSON.stringify(years.labels));
    });
    const one = await showHistory(page, day, day, 2);
    assert.ok(!/\b\d{4}\b/.test(one.rows[0].label) && !/\b\d{4}\b/.test(one.labels[0].text), JSON.stringify(one));
    await page.context().close();
  });

  for (const [size, viewport] of Object.entries(SIZES)) {
    test(`the monitor's time labels stand wholly on its chart at ${size} width`, TIMEOUT, async () => {
      const page = await openPage(browser, { viewport });
      await gotoView(page, server.base, "monitor");
      await page.waitForFunction(() => document.getElementById("monitor-chart").dataset.axisLabels);
      const labels = JSON.parse(await page.getAttribute("#monitor-chart", "data-axis-labels"));
      const [canvas, over] = await page.$$eval("#monitor-chart canvas, #monitor-chart .u-over", (els) => els.map((e) => e.getBoundingClientRect().right));
      const canvasLeft = await page.$eval("#monitor-chart canvas", (c) => c.getBoundingClientRect().left);
      assert.ok(labels.length >= 2 && labels.every((l) => l.left >= 0 && l.right <= canvas - canvasLeft), JSON.stringify(labels));
      // A label centred on the plot's right edge has room too.
      const widest = Math.max(...labels.map((l) => l.right - l.left));
      assert.ok(canvas - over >= widest / 2, `${canvas - over} px right of the plot for ${widest} px labels`);
      await page.context().close();
    });
  }

  // The times, dates and counts of the Monitor, the hourly History and the Alerts.
  for (const [locale, twelveHours] of [["en-US", true], ["en-GB", false], ["de-DE", false]]) {
    test(`one clock and English dates and numbers with the browser in ${locale}`, TIMEOUT, async () => {
      const page = await openPage(browser, { locale });
      await gotoView(page, server.base, "monitor");
      await page.waitForFunction(() => document.getElementById("monitor-chart").dataset.axisLabels);
      const box = await page.locator("#monitor-chart .u-over").boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      const texts = JSON.parse(await page.getAttribute("#monitor-chart", "data-axis-labels")).map((l) => l.text);
      texts.push(await page.textContent("#monitor-chart .u-legend .u-series:first-child .u-value"));

      const day = await today();
      const hours = await showHistory(page, day, day, 1);
      texts.push(...hours.rows.map((r) => r.label), ...hours.labels.map((l) => l.text));
      for (const row of hours.rows) assert.match(row.label, MONTH);
      const exact = await page.$$eval("#history-table tbody td[title]", (tds) => tds.map((td) => td.title));
      assert.ok(exact.length && exact.every((t) => /^\d{1,3}(,\d{3})* bytes?$/.test(t)), exact.slice(0, 3).join(" / "));

      await gotoView(page, server.base, "alerts");
      await page.waitForSelector("article.alert .desc");
      texts.push(...(await page.$$eval("article.alert .desc, #alert-bound-hour option, #alert-periods option", (els) => els.map((e) => e.textContent))));

      const clocks = texts.flatMap((t) => t.match(/\d{1,2}:\d{2}(:\d{2})?(\s?[AP]M)?/g) || []);
      assert.ok(clocks.length >= 30, clocks.join(" / "));
      const form = twelveHours ? /^\d{2}:\d{2}(:\d{2})?\s[AP]M$/ : /^\d{2}:\d{2}(:\d{2})?$/;
      assert.deepEqual(clocks.filter((c) => !form.test(c)), []);
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});

function addIsoDays(text, days) {
  const d = new Date(`${text}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + days);
  return d.toISOString().slice(0, 10);
}

describe("who", () => {
  for (const width of [1280, 360]) {
    test(`lists today's applications and hosts with their shares, and says why a kind is not counted, at ${width} px`, TIMEOUT, async () => {
      // The first minute of the server's today, which the view's first range holds.
      const today = (await json("/calendar")).today;
      const minute = Number((await json(`/calendar?from=${today}&to=${today}&group=1`)).from) + 60;
      sql(
        db,
        `DELETE FROM who; INSERT INTO who VALUES (1, ${minute}, 60, '/system.slice/nginx.service', 'nginx', 3000000, 1000000), ` +
          `(1, ${minute}, 60, '/user.slice/app-fox.scope', '<b>fox</b>', 500000, 20000), (1, ${minute}, 60, '(not attributed)', NULL, 1000, 1000), ` +
          `(2, ${minute}, 60, '2001:db8::1', NULL, 800, 200);`,
      );
      const page = await openPage(browser, { viewport: { width, height: 800 } });
      await gotoView(page, server.base, "who");
      await page.waitForSelector("#who-apps tbody tr[data-key='/system.slice/nginx.service']");
      const rows = await page.$$eval("#who-apps tbody tr", (trs) =>
        trs.map((tr) => ({ name: tr.querySelector("th").textContent, bytes: [...tr.querySelectorAll("td[data-bytes]")].map((td) => Number(td.dataset.bytes)), share: Number(tr.querySelector(".share").dataset.share) })),
      );
      assert.deepEqual(rows, [
        { name: "nginx", bytes: [3000000, 1000000, 4000000], share: Number((4000000 / 4522000).toFixed(4)) },
        { name: "<b>fox</b>", bytes: [500000, 20000, 520000], share: Number((520000 / 4522000).toFixed(4)) },
        { name: "Not attributed", bytes: [1000, 1000, 2000], share: Number((2000 / 4522000).toFixed(4)) },
      ]);
      assert.equal(await page.$$eval("#view-who b", (n) => n.length), 0, "names are text, never markup");
      assert.deepEqual(await page.$$eval("#who-hosts tbody tr", (trs) => trs.map((tr) => tr.textContent)), ["2001:db8::1800.00 B200.00 B1.00 kB"]);
      assert.deepEqual(await page.$$eval("#who-chart .who-legend li", (lis) => lis.map((li) => li.textContent)), ["nginx", "<b>fox</b>"]);
      const bars = await page.$$eval("#who-chart .who-bar", (b) => b.map((x) => Number(x.dataset.bytes)));
      assert.equal(bars.reduce((a, b) => a + b, 0), 4520000);
      assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), "nothing runs off the side");
      assert.equal(await page.isVisible("#who-unavailable"), false);
      await page.screenshot({ path: artifact(`who-${width}.png`), fullPage: true });

      sql(db, "INSERT INTO who VALUES (2, 0, 0, 'status', 'per-host counting needs the bpf capability', 0, 0);");
      await gotoView(page, server.base, "who");
      await page.waitForSelector("#who-unavailable:not([hidden])");
      assert.equal(await page.textContent("#who-unavailable"), "Not counted on this computer: per-host counting needs the bpf capability.");
      sql(db, "DELETE FROM who;");
      assert.deepEqual(page.errors, []);
      await page.context().close();
    });
  }
});
