// Helpers for the page cases: waiting for the onboarding panel's screens, clicking like a
// user, recording the commands a page sends, and keeping screenshots as artefacts.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { artifacts, invoke, root, sleep } from "./harness.mjs";

export const SCREENSHOT_WIDTHS = [720, 900, 901, 1180];
export const DEFAULT_SIZE = { width: 1180, height: 780 };

// Polls a page expression until it is truthy; fails with the last value and `what`.
export async function waitFor(driver, expression, what, timeout = 15000) {
  const deadline = Date.now() + timeout;
  let value;
  for (;;) {
    value = await driver.executeScript(`return (${expression});`);
    if (value) return value;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}; last value ${JSON.stringify(value)}`);
    await sleep(50);
  }
}

// The onboarding panel as the user sees it.
export async function screen(driver) {
  return driver.executeScript(`
    const panel = document.getElementById("vault-setup");
    const text = (selector) => panel.querySelector(selector)?.textContent ?? null;
    const output = document.getElementById("setup-output");
    return {
      gated: document.body.classList.contains("vault-gated"),
      shown: panel !== null && !panel.hidden,
      title: text("header.setup-heading h1"),
      description: text("header.setup-heading p"),
      trail: Array.from(panel.querySelectorAll(".setup-trail > *"), (label) =>
        label.textContent + (label.classList.contains("current") ? "*" : label.classList.contains("complete") ? "+" : "")),
      buttons: Array.from(panel.querySelectorAll(".setup-actions button"), (button) => button.id + ":" + button.textContent),
      output: output && output.classList.contains("visible") ? output.textContent : null,
      outputError: output ? output.classList.contains("error") : null,
      focused: document.activeElement === panel.querySelector("header.setup-heading h1"),
    };`);
}

// Waits until the panel shows the screen titled `title` and is interactive again. Most waits
// follow a start or a reload of the page, which a machine busy with other builds can hold up
// for many seconds; only a failure waits the whole time.
export async function waitForScreen(driver, title, timeout = 45000) {
  await waitFor(
    driver,
    `(() => { const panel = document.getElementById("vault-setup");
       const heading = panel && !panel.hidden ? panel.querySelector("header.setup-heading h1") : null;
       return heading !== null && heading.textContent === ${JSON.stringify(title)} && !panel.hasAttribute("inert"); })()`,
    `the screen "${title}"`,
    timeout,
  );
  return screen(driver);
}

// Waits until the panel's last action has finished (the panel is interactive again).
export async function waitForIdle(driver) {
  await waitFor(driver, `!document.getElementById("vault-setup").hasAttribute("inert")`, "the panel to be idle");
}

// The driver does not scroll an element into view inside the author page's own scrolling
// area when the element lies in the window but beyond that area's clipped edge; centring it
// first does what a user's scrolling would.
export async function reveal(driver, element) {
  await driver.executeScript(`arguments[0].scrollIntoView({ block: "center", inline: "nearest" })`, element);
  return element;
}

export async function click(driver, id) {
  await (await reveal(driver, await driver.findElement({ id }))).click();
}

export async function type(driver, id, text) {
  const field = await reveal(driver, await driver.findElement({ id }));
  try {
    await field.clear();
    if (text !== "") await field.sendKeys(text);
  } catch (error) {
    error.message = `typing into #${id}: ${error.message}`;
    throw error;
  }
}

// Waits for the toast to show `text`; answers whether it is in the error style.
export async function waitForToast(driver, text) {
  await waitFor(driver, `document.getElementById("toast")?.textContent === ${JSON.stringify(text)}`, `the toast "${text}"`);
  return driver.executeScript(`return document.getElementById("toast").classList.contains("error")`);
}

export async function storage(driver, key) {
  return driver.executeScript("return localStorage.getItem(arguments[0])", key);
}

// Records every command the page sends through RudedUI.invoke from now until the page
// reloads: [name, arguments] pairs in window.__e2eCalls.
export async function recordCommands(driver) {
  await driver.executeScript(`
    if (window.__e2eCalls) { window.__e2eCalls.length = 0; return; }
    const calls = [];
    const invoke = window.RudedUI.invoke;
    window.__e2eCalls = calls;
    window.RudedUI.invoke = (name, args, ...bytes) => {
      calls.push([name, args === undefined ? null : JSON.parse(JSON.stringify(args))]);
      return invoke(name, args, ...bytes);
    };`);
}

export async function recordedCommands(driver) {
  return driver.executeScript("return window.__e2eCalls.slice()");
}

export async function recordedNames(driver) {
  return (await recordedCommands(driver)).map(([name]) => name);
}

// Waits until the page's text and animations have been still for a moment.
export async function settle(driver) {
  let last = null;
  for (let i = 0, still = 0; i < 60 && still < 4; i += 1) {
    const now = await driver.executeScript(
      "return innerWidth + document.body.innerText + document.getAnimations().filter((a) => a.playState === 'running').length");
    still = now === last ? still + 1 : 0;
    last = now;
    await sleep(80);
  }
}

export async function setWidth(driver, width) {
  await driver.manage().window().setRect({ width, height: DEFAULT_SIZE.height });
  await waitFor(driver, `innerWidth === ${width}`, `the window to be ${width} px wide`);
  // The layout follows at once, the painted surface a few frames later. Polled rather than
  // awaited in one asynchronous script: WebKitWebDriver once answered such a script, sent
  // during the resize, with "Could not parse script result".
  await driver.executeScript(`window.__e2ePainted = false;
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => { window.__e2ePainted = true; }, 150)));`);
  await waitFor(driver, "window.__e2ePainted === true", `the window painted at ${width} px`);
}

// A page expression for screenshotWidths: the frame's grid columns ("none" below 901 px, where
// the frame is no grid), how far the shown section sits off the frame's centre (px), and how far
// the main area's lower edge stops short of the frame's inside one (px).
export const FRAME_LAYOUT = `(() => {
  const frame = document.querySelector(".app-frame");
  const view = document.getElementById("view");
  const box = frame.getBoundingClientRect();
  const section = Array.from(view.children).find((child) => child.getBoundingClientRect().width > 1);
  const shown = section.getBoundingClientRect();
  return {
    columns: getComputedStyle(frame).gridTemplateColumns,
    offCentre: Math.round(Math.abs(shown.left - box.left - (box.right - shown.right))),
    shortOfFrame: Math.round(box.bottom - frame.clientTop - view.getBoundingClientRect().bottom),
  };
})()`;

// Screenshots at each width, the last being the default window; kept under artifacts/pages.
// Answers, per width, whether the document scrolls sideways (it never should) and the value of
// the page expression `measure`, when one is given. `prepare`, a page script, runs at each width
// before the picture (to scroll a part into view, say).
export async function screenshotWidths(driver, name, measure = "null", prepare = "") {
  const directory = join(artifacts, "pages");
  mkdirSync(directory, { recursive: true });
  const layout = {};
  for (const width of SCREENSHOT_WIDTHS) {
    await setWidth(driver, width);
    if (prepare !== "") await driver.executeScript(prepare);
    await settle(driver);
    layout[width] = await driver.executeScript(
      `return [document.documentElement.scrollWidth > innerWidth, (${measure})]`);
    const suffix = width === DEFAULT_SIZE.width ? `${width}x${DEFAULT_SIZE.height}` : `${width}`;
    writeFileSync(join(directory, `${name}-${suffix}.png`), Buffer.from(await driver.takeScreenshot(), "base64"));
  }
  return layout;
}

// FRAME_LAYOUT at 901 and 1180 px: [grid columns, off centre by at most a scroll bar's half,
// px short of the frame]; `pick` finds it in a measure that holds more.
export function wideFrame(layout, pick = (measure) => measure) {
  return [901, 1180].map((width) => {
    const { columns, offCentre, shortOfFrame } = pick(layout[width][1]);
    return [columns.split(" ").length, offCentre <= 8, shortOfFrame];
  });
}

// A first start taken through onboarding by the commands themselves: a device vault, a
// publisher, its profile and the progress key; the page reloads at the unlock screen.
export async function onboardPublisher(driver, publisherName) {
  await waitForScreen(driver, "Make room for your stories.");
  for (const name of ["prepare_device_vault", "create_publisher"]) {
    const answer = await invoke(driver, name);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
  }
  await driver.executeScript(`
    localStorage.setItem("ruded-author-profile-v1", JSON.stringify({ publisherName: arguments[0] }));
    localStorage.setItem("ruded-author-setup-v1", "complete");
    location.reload();`, publisherName);
}

// A command's answer that must have succeeded: its value.
export function must(answer, what) {
  assert.equal(answer.ok, true, `${what}: ${JSON.stringify(answer)}`);
  return answer.value;
}

// A 1 x 1 grey PNG: the page converter makes a chapter's one page of it.
const ONE_PIXEL_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==";

// A free chapter of one page published through the commands (at the unlock screen, before
// start-up reads it); answers the publication.
export async function publishOnePageChapter(driver, comicTitle, chapterTitle) {
  const token = must(await invoke(driver, "begin_chapter_page_import"), "begin_chapter_page_import");
  must(await invoke(driver, "stage_chapter_page_chunk", { importToken: token, chunkBase64: ONE_PIXEL_PNG }), "chunk");
  const staged = must(await invoke(driver, "stage_chapter_page", { importToken: token }), "stage_chapter_page");
  return must(await invoke(driver, "publish_chapter", {
    storyId: "", comicTitle, comicSummary: "", contentLanguage: "en", publisherIsAuthor: true, authorName: "",
    chapterTitle, chapterNumber: 1, stagedPages: [typeof staged === "string" ? staged : staged.token],
    hostedStorageUrl: "", hostedStorageToken: "", backupPresignUrl: "", backupPresignToken: "",
    payment: { rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" },
  }), "publish_chapter");
}

// Unlocks at the "Welcome back." screen and waits until start-up has ended: it lists the
// delegations last, after the quiet wallet overview.
export async function unlockPublisher(driver) {
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `document.getElementById("delegation-list").childElementCount > 0`, "start-up to list the delegations");
}

// The QR code the image `id` shows, as zbarimg reads it.
export async function readQr(driver, id) {
  const bytes = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    fetch(document.getElementById(arguments[0]).src).then((r) => r.arrayBuffer())
      .then((b) => done(Array.from(new Uint8Array(b))), (e) => done(String(e)));`, id);
  assert.ok(Array.isArray(bytes), String(bytes));
  const file = join(root, `qr-${Date.now()}.png`);
  writeFileSync(file, Buffer.from(bytes));
  return execFileSync("zbarimg", ["--raw", "-q", file], { encoding: "utf8" }).trim();
}

export function utcDate() {
  return new Date().toISOString().slice(0, 10);
}

// A small PNG of one colour, made without a library: 8-bit RGB, no filter.
export function png(width, height, seed) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const out = Buffer.alloc(body.length + 8);
    out.writeUInt32BE(data.length, 0);
    body.copy(out, 4);
    out.writeUInt32BE(crc(body), body.length + 4);
    return out;
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.alloc(1 + width * 3);
  for (let x = 0; x < width; x += 1) row.set([(seed * 37) % 256, (seed * 91) % 256, 255 - ((x * 4) % 256)], 1 + x * 3);
  const pixels = Buffer.concat(Array.from({ length: height }, () => row));
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", deflateSync(pixels)), chunk("IEND", Buffer.alloc(0))]);
}
