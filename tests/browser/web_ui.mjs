// The web interface in headless Chromium, against the daemon on port 4000.
//   node tests/browser/web_ui.mjs SCREENSHOT_DIR PORT_1 PORT_2
// PORT_1 is panel 1's destination as configured, PORT_2 the one the settings form is to set for
// panel 2. Whatever the browser cannot do itself it asks of the caller: it prints "STEP name" and
// waits for a line on stdin, "ok" or the reason to give up. Exits 0 when every check held.
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

const [screenshots, port1, port2] = process.argv.slice(2);
const BASE = "http://127.0.0.1:4000";
const WAIT = 10000; // generous: every wait below ends as soon as its condition holds
const VIEWPORT = { width: 1280, height: 800 };

const lines = createInterface({ input: process.stdin });
const answers = lines[Symbol.asyncIterator]();
async function step(name) {
  console.log(`STEP ${name}`);
  const { value, done } = await answers.next();
  if (done || value !== "ok") throw new Error(`step ${name}: ${done ? "no answer" : value}`);
}

function check(condition, what) {
  if (!condition) throw new Error(what);
}

function equal(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  check(a === e, `${what}: ${a}, expected ${e}`);
}

// Everything that went wrong in the page while the daemon was there to answer.
const problems = [];
let daemonGone = false;
function watch(page) {
  page.on("console", (m) => {
    // The browser asks for /favicon.ico on its own; the interface has none.
    if (m.type() === "error" && !daemonGone && new URL(m.location().url).pathname !== "/favicon.ico")
      problems.push(`console: ${m.text()} ${m.location().url}`);
  });
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("requestfailed", (r) => !daemonGone && problems.push(`failed: ${r.url()} ${r.failure()?.errorText}`));
  page.on("response", (r) => r.status() >= 400 && problems.push(`answered ${r.status()}: ${r.url()}`));
}

const ledValues = (page) => page.$$eval("#status-content .led", (leds) => leds.map((l) => l.dataset.value));
const inputValues = (page, form) =>
  page.$$eval(`${form} input`, (inputs) => inputs.map((i) => (i.type === "checkbox" ? i.checked : i.value)));

async function shoot(page, name) {
  await page.screenshot({ path: join(screenshots, `${name}.png`), fullPage: true });
}

async function statusPage(page) {
  const served = [];
  page.on("response", (r) => served.push([new URL(r.url()).pathname, r.status()]));
  await page.goto(`${BASE}/app/`, { waitUntil: "load" });
  await page.evaluate(() => document.fonts.ready);

  const look = await page.evaluate(() => {
    const style = (selector) => getComputedStyle(document.querySelector(selector));
    return {
      htmx: typeof window.htmx?.ajax,
      bootstrap: typeof window.bootstrap?.Collapse,
      sidebar: [style("#sidebar").width, style("#sidebar").backgroundColor],
      control: style(".form-control").display, // from Bootstrap's stylesheet
      font: document.fonts.check('600 1em "Open Sans"'),
      faces: [...document.fonts].filter((f) => f.status === "loaded")
        .map((f) => `${f.family.replaceAll('"', "")} ${f.weight}`),
    };
  });
  equal(look.htmx, "function", "htmx");
  equal(look.bootstrap, "function", "Bootstrap's script");
  equal(look.sidebar, ["200px", "rgb(47, 64, 80)"], "the sidebar from styles.css");
  equal(look.control, "block", "a form control from Bootstrap's stylesheet");
  check(look.font && look.faces.includes("Open Sans 600"), `the Semibold face: ${look.faces}`);
  for (const path of ["/app/assets/bootstrap.min.css", "/app/assets/styles.css", "/app/assets/htmx.min.js",
                      "/app/assets/bootstrap.bundle.min.js", "/app/assets/open-sans/Semibold/OpenSans-Semibold.woff2"])
    check(served.some(([p, s]) => p === path && s === 200), `${path} not loaded: ${JSON.stringify(served)}`);

  // 4 once the held handshake has timed out, on a slow machine.
  const before = await ledValues(page);
  check(["0", "4"].includes(before[0]) && before[1] === "0", `the indicators before the link: ${before}`);
  equal(await inputValues(page, "#status-content"), ["127.0.0.1", port1, "Enable", "127.0.0.1", "0", "Disable"],
        "the status page");
  await shoot(page, "status");

  // The link comes up; the page's own poll brings the news.
  await step("link-up");
  await page.waitForFunction(() => document.querySelector("#status-content .led").dataset.value === "2",
                             null, { timeout: WAIT });
  // Green once its colour transition is over.
  await page.waitForFunction(() => getComputedStyle(document.querySelector("#status-content .led")).backgroundColor
                             === "rgb(71, 159, 118)", null, { timeout: WAIT });
  await shoot(page, "status-link-up");
}

// The system page's read-only texts: each whole, inside its box and the window, on a phone too.
async function systemTexts(page) {
  return page.$$eval("#settings-content input[readonly]", (boxes) => boxes.map((b) => {
    const { right } = b.getBoundingClientRect();
    return { text: b.value, whole: b.scrollWidth <= b.clientWidth && right <= window.innerWidth };
  }));
}

async function systemPage(page) {
  await page.click("#sidebar a[href='/app/system']");
  await page.waitForSelector("#settings-content input[readonly]");
  await page.waitForURL(`${BASE}/app/system`);
  const [mac, version] = await systemTexts(page);
  check(/^[0-9A-F]{2}(:[0-9A-F]{2}){5}$/.test(mac.text), `the MAC address ${mac.text}`);
  equal(version.text, "2.1.2 (2025-01-20, 10:54:36 UTC)", "the version");
  await shoot(page, "system");

  await page.setViewportSize({ width: 390, height: 844 });
  equal((await systemTexts(page)).map((t) => t.whole), [true, true], "the texts shown whole 390 px wide");
  await shoot(page, "system-phone");
  await page.setViewportSize(VIEWPORT);
}

async function settingsPage(page) {
  await page.click("#sidebar a[href='/app/settings']");
  await page.waitForSelector("#settings-content input[name=dst_adr_1]");
  await page.waitForURL(`${BASE}/app/settings`);
  equal(await page.$eval("#sidebar li.active a", (a) => a.getAttribute("href")), "/app/settings", "the menu");
  equal(await inputValues(page, "#settings-content"), ["127.0.0.1", port1, true, "127.0.0.1", "0", false],
        "the settings form");
  await shoot(page, "settings");

  await page.fill("input[name=dst_adr_1]", "1.2.3");
  await page.fill("input[name=dst_port_2]", port2);
  await page.click("button[value=set]");
  await page.waitForSelector("#settings-content .alert");
  equal(await page.$$eval(".alert", (a) => a.map((e) => e.textContent)), ["Bad destination ip-address"], "the alert");
  equal(await inputValues(page, "#settings-content"), ["1.2.3", port1, true, "127.0.0.1", port2, false],
        "the refused form");
  await shoot(page, "settings-refused");
  await step("nothing-stored");

  await page.fill("input[name=dst_adr_1]", "127.0.0.1");
  await page.check("input[name=enabled_2]");
  await page.click("button[value=set]");
  await page.waitForURL(`${BASE}/app/`);
  await page.waitForSelector("#status-content");
  equal(await inputValues(page, "#status-content"), ["127.0.0.1", port1, "Enable", "127.0.0.1", port2, "Enable"],
        "the status page after the change");
  await step("stored");
  await shoot(page, "status-after-change");
}

async function connectionLost(page) {
  equal(await page.$eval("#connection_dialog", (d) => d.hidden), true, "the dialog while the daemon runs");
  await step("stop");
  daemonGone = true;
  await page.waitForSelector("#connection_dialog", { state: "visible", timeout: WAIT });
  equal(await page.$eval("#connection_dialog h2", (h) => h.textContent), "Connection lost", "the dialog");
  // A card like the pages' own, centred over the page, which shows dimmed through the backdrop.
  const look = await page.evaluate(() => {
    const dialog = document.getElementById("connection_dialog");
    const card = dialog.querySelector(".panel").getBoundingClientRect();
    const alpha = getComputedStyle(dialog).backgroundColor.match(/rgba\(.*, ([\d.]+)\)/)?.[1];
    return {
      backdrop: Number(alpha ?? 1) > 0 && Number(alpha ?? 1) < 1,
      card: getComputedStyle(dialog.querySelector(".panel")).backgroundColor,
      centred: Math.abs(card.left + card.right - window.innerWidth) <= 1,
      offTheTop: card.top >= 40,
      headingInside: dialog.querySelector("h2").getBoundingClientRect().top - card.top >= 12,
    };
  });
  equal(look, { backdrop: true, card: "rgb(255, 255, 255)", centred: true, offTheTop: true, headingInside: true },
        "the dialog's look");
  await shoot(page, "connection-lost");
}

mkdirSync(screenshots, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), "velk-chromium-"));
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
           "--disable-component-update", "--disable-sync"],
    viewport: VIEWPORT,
  });
  const page = context.pages()[0] ?? (await context.newPage());
  page.setDefaultTimeout(WAIT);
  watch(page);
  await statusPage(page);
  await systemPage(page);
  await settingsPage(page);
  await connectionLost(page);
  equal(problems, [], "problems in the page");
  console.log("browser checks passed");
} catch (e) {
  console.error(e.stack ?? String(e));
  process.exitCode = 1;
} finally {
  await context?.close();
  rmSync(profile, { recursive: true, force: true });
  lines.close();
  process.exit(); // stdin, still open, would keep it alive
}
