// Where a creator spends their time, in the real window: stories on the dashboard, chapter pages
// staged through the native converter with their thumbnails, drafts that survive a restart,
// publishing, the offline preview, story edits and the gift sheet, and a chapter of a hundred
// pages worked through by keyboard. Page images are made at test time, each with its own height
// so that a thumbnail tells which page it shows: the main road's with ImageMagick, the hundred
// small ones by a PNG writer of the test's own.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { startApp, invoke, root } from "./harness.mjs";
import {
  click,
  recordCommands,
  recordedNames,
  reveal,
  onboardPublisher,
  type,
  waitFor,
  waitForScreen,
  waitForToast,
  screenshotWidths,
  SCREENSHOT_WIDTHS,
  settle,
  setWidth,
  DEFAULT_SIZE,
  png,
} from "./pages.mjs";

const { Key } = createRequire(import.meta.url)("selenium-webdriver");

const PUBLISHER = "Studio Nine";
const STORY = "Northbound";
const CHAPTER = "The signal room";
const XSS = "<img src=x onerror=alert(1)>";
// Page name → [ImageMagick format, height]; the width is the same for all.
const PAGES = { "page1.png": ["png", 800], "page2.png": ["jpg", 900], "page10.png": ["webp", 1000] };
const WIDTH = 600;
// The list's thumbnail box (CSS px) and the height of a page's thumbnail, drawn to cover it.
const BOX = [52, 66];
// A thumbnail's size for a page of width × height at the window's pixel ratio (1 under Xvfb).
const thumbnailSize = (width, height, ratio = 1) => {
  const scale = Math.min(1, Math.max((BOX[0] * ratio) / width, (BOX[1] * ratio) / height));
  return [Math.max(1, Math.round(width * scale)), Math.max(1, Math.round(height * scale))];
};
const HUNDRED = 100;
const images = join(root, "images");

let app;
let driver;
let dataDirectory;

function makeImages() {
  mkdirSync(images, { recursive: true });
  for (const [name, [format, height]] of Object.entries(PAGES)) {
    const number = name.match(/\d+/)[0];
    execFileSync("convert", ["-size", `${WIDTH}x${height}`, "xc:white", "-fill", "black", "-font", "DejaVu-Sans",
      "-pointsize", "240", "-gravity", "center", "-annotate", "0", number, `${format}:${join(images, name)}`]);
  }
  const hundred = join(images, "hundred");
  mkdirSync(hundred, { recursive: true });
  for (let i = 0; i < HUNDRED; i += 1) writeFileSync(join(hundred, `p${i + 1}.png`), png(60, 70 + i, i));
  const tiny = join(images, "tiny");
  mkdirSync(tiny, { recursive: true });
  for (let i = 0; i < 501; i += 1) writeFileSync(join(tiny, `t${i}.png`), "x");
  const large = join(images, "large");
  mkdirSync(large, { recursive: true });
  for (let i = 0; i < 11; i += 1) execFileSync("truncate", ["-s", String(50 * 1024 * 1024), join(large, `l${i}.png`)]);
  execFileSync("truncate", ["-s", String(50 * 1024 * 1024 + 1), join(images, "oversize.png")]);
  writeFileSync(join(images, "not-an-image.png"), "this is plain text, not a picture\n");
}

async function unlock() {
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden`, "the dashboard");
}

async function restart() {
  await app.stop();
  app = await startApp();
  driver = app.driver;
  await unlock();
}

// Sets the file input's files the way the file chooser would; earlier picks are dropped first.
async function pick(paths) {
  await driver.executeScript(`document.getElementById("page-files").value = ""`);
  const input = await driver.findElement({ id: "page-files" });
  await input.sendKeys(paths.join("\n"));
}

// The staged page list: per item its label, its buttons' states and its thumbnail's size.
async function pageList() {
  return driver.executeScript(`return Array.from(document.querySelectorAll("#draft-page-list > li"), (item) => ({
    label: item.querySelector("small").textContent,
    size: [item.querySelector("img").naturalWidth, item.querySelector("img").naturalHeight],
    buttons: Array.from(item.querySelectorAll("button"), (b) => b.textContent + (b.disabled ? "-" : "")).join(" "),
  }))`);
}

// Waits for the list's thumbnails to be of these sizes ([width, height]), in order; with
// `first`, for the first ones only.
async function waitForThumbnails(sizes, timeout = 30000, first = Infinity) {
  await waitFor(driver, `(() => { const images = Array.from(document.querySelectorAll("#draft-page-list img")).slice(0, ${first});
    return JSON.stringify(images.map((image) => image.complete ? [image.naturalWidth, image.naturalHeight] : 0))
      === ${JSON.stringify(JSON.stringify(sizes))}; })()`,
    `thumbnails of sizes ${sizes.slice(0, 4).join(" ")}…`, timeout);
}

async function pageAction(index, label) {
  await driver.executeScript(`Array.from(document.querySelectorAll("#draft-page-list > li")[arguments[0]].querySelectorAll("button"))
    .find((b) => b.textContent === arguments[1]).click()`, index, label);
}

async function nativeDrafts() {
  const answer = await invoke(driver, "author_drafts");
  assert.equal(answer.ok, true, JSON.stringify(answer));
  return answer.value;
}

// Answers once the queued draft saves have reached the native side.
async function draftsSettled() {
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1]; draftSaveQueue.then(() => done(true));`);
}

function importsLeft() {
  const directory = join(dataDirectory, "chapter-imports");
  return existsSync(directory) ? readdirSync(directory).filter((name) => name.endsWith(".source")) : [];
}

// An element's text as its pieces read, one space between them.
const TEXTS = `const texts = (element) => { const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT); const parts = [];
  while (walker.nextNode()) if (walker.currentNode.data.trim() !== "") parts.push(walker.currentNode.data.trim());
  return parts.join(" "); };`;

async function storyRows() {
  return driver.executeScript(`${TEXTS} return Array.from(document.querySelectorAll("#author-story-list > *"), (row) =>
    [row.className, row.getAttribute("aria-label"), texts(row)])`);
}

async function chapterRows() {
  return driver.executeScript(`${TEXTS} return Array.from(document.getElementById("author-comic-chapter-list").children, texts)`);
}

async function openStoryRow(title) {
  await driver.executeScript(`Array.from(document.querySelectorAll("#author-story-list .story-row"))
    .find((row) => row.getAttribute("aria-label") === "Open " + arguments[0]).click()`, title);
  await waitFor(driver, `!document.getElementById("author-comic-detail").hidden`, "the story detail");
}

async function outputOf(id) {
  return driver.executeScript(`const o = document.getElementById(arguments[0]);
    return [o.textContent, o.classList.contains("error")]`, id);
}

const HEX_DIGEST = `(bytes) => crypto.subtle.digest("SHA-256", bytes)
  .then((digest) => Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join(""))`;

// SHA-256 of the bytes behind an image's blob address, in hexadecimal.
async function imageHash(selector) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    fetch(document.querySelector(arguments[0]).src).then((r) => r.arrayBuffer()).then(${HEX_DIGEST}).then(done, (e) => done(String(e)));`,
  selector);
}

// SHA-256 of a staged page's converted image, read back through the command the thumbnails use.
async function stagedHash(token) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    (async () => { const parts = []; let offset = 0;
      for (;;) { const chunk = await RudedUI.invoke("load_staged_chapter_page_chunk", { token: arguments[0], offset });
        parts.push(RudedUI.decodeBase64(chunk.dataBase64)); offset = chunk.nextOffset; if (chunk.complete) break; }
      return (${HEX_DIGEST})(await new Blob(parts).arrayBuffer()); })().then(done, (e) => done(String(e)));`, token);
}

// The elements of the current wizard step that show, at least in part, where its action bar is:
// their visible part (clipped by every scrolling ancestor and the window) meeting the bar's box.
const UNDER_BAR = `(() => {
  const step = document.querySelector(".author-flow > .flow-step.current");
  const bar = step.querySelector(".wizard-actions").getBoundingClientRect();
  const meet = (a, b) => ({ left: Math.max(a.left, b.left), top: Math.max(a.top, b.top), right: Math.min(a.right, b.right), bottom: Math.min(a.bottom, b.bottom) });
  const some = (box) => box.right - box.left > 0.5 && box.bottom - box.top > 0.5;
  const under = [];
  for (const element of step.querySelectorAll("*")) {
    if (element.closest(".wizard-actions") || element.getClientRects().length === 0) continue;
    let shown = meet(element.getBoundingClientRect(), { left: 0, top: 0, right: innerWidth, bottom: innerHeight });
    for (let parent = element.parentElement; parent && some(shown); parent = parent.parentElement) {
      const style = getComputedStyle(parent);
      if (/auto|scroll|hidden|clip/.test(style.overflowX + style.overflowY)) shown = meet(shown, parent.getBoundingClientRect());
    }
    if (some(shown) && some(meet(shown, bar))) under.push(element.id || element.className || element.tagName);
  }
  return under;
})()`;

// Screenshots of the current step at each width, and what of its content lies under its bar.
async function stepShots(name, prepare = "") {
  const layout = await screenshotWidths(driver, name, UNDER_BAR, prepare);
  for (const width of SCREENSHOT_WIDTHS) assert.deepEqual(layout[width][1], [], `${name} at ${width} px: nothing under the bar`);
}

before(async () => {
  makeImages();
  app = await startApp();
  driver = app.driver;
  await onboardPublisher(driver, PUBLISHER);
  await unlock();
  const status = await invoke(driver, "app_status");
  dataDirectory = status.value.dataDirectory;
});

after(async () => {
  await app?.stop();
});

test("main road: pages staged in natural order, a draft across a restart, publish, the story listed, the preview", async () => {
  await waitFor(driver, `document.querySelector("#author-story-list .story-empty") !== null`, "the empty story list");
  assert.deepEqual(await storyRows(), [["empty-catalog story-empty", null,
    "Your next story starts here. Create a story, then add its first chapter."]]);
  await screenshotWidths(driver, "dashboard-empty");

  await click(driver, "comics-new-chapter");
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the wizard");
  await type(driver, "comic-title", STORY);
  await type(driver, "chapter-title", CHAPTER);
  await pick(["page2.png", "page10.png", "page1.png"].map((name) => join(images, name)));
  const [h1, h2, h10] = [800, 900, 1000].map((height) => thumbnailSize(WIDTH, height));
  assert.deepEqual(h1, [52, 69], "a thumbnail is the list's small box, not the page");
  await waitForThumbnails([h1, h2, h10]);
  assert.equal(await driver.executeScript(`return document.getElementById("file-count").textContent`),
    "3 pages selected in saved draft order");
  assert.deepEqual((await pageList()).map(({ label, buttons }) => [label, buttons]), [
    ["Page 1", "Up- Down Remove"], ["Page 2", "Up Down Remove"], ["Page 3", "Up Down- Remove"]]);
  await stepShots("wizard-thumbnails", `document.getElementById("draft-page-list").scrollIntoView({ block: "center" })`);

  // Down on page 1, Up on page 3, then remove the page now first: page10 and page1 remain.
  const moves = [[0, "Down", [h2, h1, h10]], [2, "Up", [h2, h10, h1]], [0, "Remove", [h10, h1]]];
  for (const [index, label, sizes] of moves) {
    await pageAction(index, label);
    await waitForThumbnails(sizes);
  }
  await draftsSettled();
  const [draft] = await nativeDrafts();
  assert.equal(draft.stagedPages.length, 2);
  assert.equal(draft.pageCount, 2);
  assert.equal(draft.chapterTitle, CHAPTER);
  assert.equal(draft.comicTitle, STORY);

  await restart();
  await waitFor(driver, `document.querySelector("#author-story-list .story-row") !== null`, "the story row");
  assert.deepEqual(await storyRows(), [["story-row", `Open ${STORY}`, `${STORY} 0 chapters · 1 draft ›`]]);
  await openStoryRow(STORY);
  await click(driver, "comic-tab-drafts");
  assert.deepEqual(await chapterRows(), [`Draft ${CHAPTER} 2 pages · Saved draft`]);
  await driver.executeScript(`document.querySelector("#author-comic-chapter-list .draft-row").click()`);
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the resumed wizard");
  await waitForThumbnails([h10, h1]);
  const firstPage = await stagedHash(await driver.executeScript(`return draftPageTokens[0]`));
  assert.match(firstPage, /^[0-9a-f]{64}$/);

  await click(driver, "continue-from-pages");
  await waitFor(driver, `document.getElementById("author-step-label").textContent === "Step 2 of 4"`, "the access step");
  await driver.executeScript(`document.querySelector('input[name="author-payment-rail-choice"][value="free"]').click()`);
  assert.equal(await driver.executeScript(`return document.getElementById("author-payment-rail").value`), "free");
  await stepShots("access-step");
  await click(driver, "continue-from-monetize");
  await waitFor(driver, `document.getElementById("author-step-label").textContent === "Step 3 of 4"`, "the review step");
  assert.equal(await driver.executeScript(`return document.getElementById("summary-access").textContent`), "Free access");
  await click(driver, "publish-chapter");
  await waitFor(driver, `document.getElementById("author-step-label").textContent === "Step 4 of 4"`, "the share step", 60000);
  assert.deepEqual(await outputOf("published-output"),
    ["Published 2 pages to your catalog. Start publisher sharing when you are ready.", false]);
  assert.equal(await driver.executeScript(`return document.getElementById("published-output").closest(".flow-step.current") !== null`), true,
    "the sentence is on the step shown");
  assert.equal(await driver.executeScript(`return document.getElementById("published-gift-card").hidden`), false);
  assert.deepEqual(await nativeDrafts(), [], "the published chapter's draft is gone");
  await stepShots("publish-result");

  // The comics view was on screen before the wizard, so its story detail is still open.
  await click(driver, "finish-author-publishing");
  await waitFor(driver, `!document.getElementById("author-comic-detail").hidden`, "the story detail");
  await click(driver, "back-to-comics");
  await waitFor(driver, `document.querySelector("#author-story-list .story-row")?.textContent.includes("1 chapter")`, "the story with its chapter");
  assert.deepEqual(await storyRows(), [["story-row", `Open ${STORY}`, `${STORY} 1 chapter ›`]]);
  await screenshotWidths(driver, "dashboard-story");
  await openStoryRow(STORY);
  assert.deepEqual(await chapterRows(), [`01 ${CHAPTER} Free · Published More Gift chapter`]);
  await screenshotWidths(driver, "story-detail-all");
  await click(driver, "comic-tab-drafts");
  assert.deepEqual(await chapterRows(), ["No drafts yet."]);
  await screenshotWidths(driver, "story-detail-drafts");
  await click(driver, "comic-tab-all");

  await driver.executeScript(`document.querySelector("#author-comic-chapter-list .chapter-main").click()`);
  // The dialog, its status line, the page's height, both buttons' disabled state and what has the focus.
  const preview = `(() => { const s = document.getElementById("author-preview-status").textContent;
    const i = document.getElementById("author-preview-image");
    return [document.getElementById("author-preview-panel").open, s, i.complete ? i.naturalHeight : 0,
      document.getElementById("author-preview-previous").disabled, document.getElementById("author-preview-next").disabled,
      document.activeElement.id || document.activeElement.tagName]; })()`;
  await waitFor(driver, `${preview}[2] > 0`, "the first preview page", 30000);
  assert.deepEqual(await driver.executeScript(`return ${preview}`),
    [true, `${CHAPTER} · page 1 of 2`, 1000, true, false, "close-author-preview"]);
  assert.equal(await imageHash("#author-preview-image"), firstPage, "the preview shows the staged page's bytes");
  await screenshotWidths(driver, "preview");
  await click(driver, "author-preview-next");
  await waitFor(driver, `${preview}[1] === ${JSON.stringify(`${CHAPTER} · page 2 of 2`)}`, "the second page");
  await waitFor(driver, `${preview}[2] === 800`, "the second image");
  // Next is disabled on the last page: the focus moves to Previous rather than fall to the page.
  assert.deepEqual(await driver.executeScript(`return ${preview}`),
    [true, `${CHAPTER} · page 2 of 2`, 800, false, true, "author-preview-previous"]);
  const renderId = await driver.executeScript(`return authorPreviewSession.renderId`);
  await driver.actions().sendKeys("\uE00C").perform();
  await waitFor(driver, `!document.getElementById("author-preview-panel").open`, "the preview to close");
  const late = await invoke(driver, "load_author_preview_page_chunk", { renderId, pageIndex: 0, offset: 0 });
  assert.deepEqual(late, { ok: false, error: "This Author preview session has expired.", type: "string" });
  await click(driver, "back-to-comics");
});

test("limits are refused before any upload; a file that is no image shows the converter's text", async () => {
  await click(driver, "comics-new-chapter");
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the wizard");
  const tiny = readdirSync(join(images, "tiny")).map((name) => join(images, "tiny", name));
  const large = readdirSync(join(images, "large")).map((name) => join(images, "large", name));
  const cases = [
    [tiny, "Error: A chapter cannot contain more than 500 source pages."],
    [large, "Error: A chapter cannot contain more than 512 MiB of source images."],
    [[join(images, "oversize.png")], "Error: Each source page must be between 1 byte and 50 MiB."],
  ];
  await driver.executeScript(`window.__imports = 0; const invoke = RudedUI.invoke;
    RudedUI.invoke = (name, args, ...bytes) => { if (name === "begin_chapter_page_import") window.__imports += 1; return invoke(name, args, ...bytes); };`);
  for (const [paths, message] of cases) {
    await pick(paths);
    assert.equal(await waitForToast(driver, message), true, message);
    assert.equal(await driver.executeScript(`return window.__imports`), 0, message);
    assert.deepEqual(importsLeft(), [], message);
  }
  await driver.executeScript(`const toast = document.getElementById("toast"); toast.textContent = ""; toast.classList.remove("visible", "error");`);
  await pick([join(images, "not-an-image.png")]);
  await waitFor(driver, `window.__imports === 1 && document.getElementById("toast").classList.contains("visible")`, "the converter's answer");
  const text = await driver.executeScript(`return document.getElementById("toast").textContent`);
  assert.ok(!text.startsWith("Error: ") && text.length > 0, text);
  assert.equal(await driver.executeScript(`return document.getElementById("toast").classList.contains("error")`), true);
  assert.deepEqual(await driver.executeScript(`return [draftPageTokens.length, document.querySelectorAll("#draft-page-list > li").length]`), [0, 0]);
  assert.deepEqual(importsLeft(), []);
  await driver.executeScript(`document.getElementById("page-files").value = ""; window.confirm = () => true;`);
  await click(driver, "cancel-new-chapter");
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden`, "the dashboard");
});

test("titles that look like markup show as text in the story list, the detail and the draft row", async () => {
  await click(driver, "comics-new-chapter");
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the wizard");
  await type(driver, "comic-title", XSS);
  await type(driver, "chapter-title", XSS);
  await draftsSettled();
  await driver.executeScript(`location.reload()`);
  await unlock();
  await waitFor(driver, `document.querySelectorAll("#author-story-list .story-row").length === 2`, "both stories");
  const rows = await storyRows();
  assert.deepEqual(rows[1], ["story-row", `Open ${XSS}`, `${XSS} 0 chapters · 1 draft ›`]);
  await openStoryRow(XSS);
  assert.equal(await driver.executeScript(`return document.getElementById("comic-detail-title").textContent`), XSS);
  await click(driver, "comic-tab-drafts");
  assert.deepEqual(await chapterRows(), [`Draft ${XSS} 0 pages · Saved draft`]);
  assert.equal(await driver.executeScript(`return document.querySelectorAll("img[src='x'], [onerror]").length`), 0);
  await click(driver, "back-to-comics");
});

test("story edit: the new title reaches the dashboard, 513 bytes are refused; leaving a titled chapter asks first", async () => {
  await openStoryRow(STORY);
  const edit = async (title) => {
    await driver.executeScript(`document.getElementById("comic-more").click()`);
    await click(driver, "comic-menu-edit");
    await waitFor(driver, `!document.getElementById("edit-story-panel").hidden`, "the story editor");
    await type(driver, "edit-story-title", title);
    await driver.executeScript(`document.querySelector("#edit-story-panel button[type=submit]").click()`);
  };
  await edit("€".repeat(171));
  await waitFor(driver, `document.getElementById("edit-story-output").textContent !== ""`, "the refusal");
  assert.deepEqual(await outputOf("edit-story-output"), ["Error: The story title cannot exceed 512 bytes.", true]);
  await click(driver, "cancel-edit-story");
  await edit("Northbound Again");
  await waitFor(driver, `document.getElementById("comic-detail-title").textContent === "Northbound Again"`, "the new title", 30000);
  assert.equal(await driver.executeScript(`return document.getElementById("edit-story-panel").hidden`), true);
  await click(driver, "back-to-comics");
  assert.equal((await storyRows())[0][1], "Open Northbound Again");

  await openStoryRow("Northbound Again");
  await click(driver, "comic-detail-new-chapter");
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the wizard");
  await type(driver, "chapter-title", "Unfinished");
  await draftsSettled();
  const before = (await nativeDrafts()).length;
  await click(driver, "cancel-new-chapter");
  const alert = await driver.switchTo().alert();
  assert.equal(await alert.getText(), "Discard this unfinished chapter and return to the dashboard?");
  await alert.dismiss();
  assert.equal(await driver.executeScript(`return document.getElementById("author-publishing").hidden`), false);
  await click(driver, "cancel-new-chapter");
  await (await driver.switchTo().alert()).accept();
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden`, "the dashboard");
  await draftsSettled();
  assert.equal((await nativeDrafts()).length, before - 1, "the unfinished chapter's draft is deleted");
});

test("gift sheet: prepared for 5 Readers, confirmed, and sharing stays stopped after closing", async () => {
  await openStoryRow("Northbound Again");
  await driver.executeScript(`const row = document.querySelector("#author-comic-chapter-list .chapter-row");
    row.querySelector("summary").click(); row.querySelector("[data-gift-copy=entry]").click();`);
  await waitFor(driver, `!document.getElementById("gift-chapter-sheet").hidden`, "the gift sheet", 30000);
  const sheet = `(() => [document.querySelector('input[name="gift-total"]:checked')?.value,
    document.getElementById("confirm-gift-chapter").textContent, document.getElementById("confirm-gift-chapter").disabled,
    document.getElementById("gift-chapter-copy").textContent])()`;
  assert.deepEqual(await driver.executeScript(`return ${sheet}`),
    ["5", "Confirm 5 more gifts", false, "Confirm 5 more gifts. Cumulative total: 5."]);
  await screenshotWidths(driver, "gift-sheet");
  await click(driver, "confirm-gift-chapter");
  await waitFor(driver, `document.getElementById("gift-chapter-output").textContent !== ""`, "the confirmation", 30000);
  assert.deepEqual(await outputOf("gift-chapter-output"), ["Gift commitment confirmed for a cumulative total of 5 Readers.", false]);
  assert.deepEqual((await driver.executeScript(`return ${sheet}`)).slice(1, 3), ["Already confirmed", true]);
  await click(driver, "cancel-gift-chapter");
  await waitFor(driver, `document.getElementById("gift-chapter-sheet").hidden`, "the sheet to close");
  await settle(driver);
  const status = await invoke(driver, "app_status");
  assert.equal(status.value.sharing, null);
  assert.equal(status.value.authorOnion, null);
  await setWidth(driver, DEFAULT_SIZE.width);
});

test("a hundred pages: staged with thumbnails, kept across a restart in the middle of a new pick, moved and removed by keyboard", async () => {
  const hundred = Array.from({ length: HUNDRED }, (_, i) => join(images, "hundred", `p${i + 1}.png`));
  const sizes = hundred.map((_, i) => thumbnailSize(60, 70 + i));
  await openStoryRow("Northbound Again");
  await click(driver, "comic-detail-new-chapter");
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the wizard");
  await type(driver, "chapter-title", "A hundred");
  await pick([...hundred].reverse());
  await waitFor(driver, `draftPageTokens.length === ${HUNDRED}`, "a hundred staged pages", 240000);
  await waitForThumbnails(sizes, 120000);
  assert.equal(await driver.executeScript(`return document.getElementById("file-count").textContent`),
    `${HUNDRED} pages selected in saved draft order`);
  await stepShots("wizard-hundred");
  await draftsSettled();
  const staged = await driver.executeScript(`return draftPageTokens.slice()`);

  // A new pick of sixty, the chapter renamed while it stages, and the application closed before
  // it ends: the draft holds the hundred pages it had, and counts them.
  await driver.executeScript(`window.__begun = 0; const invoke = RudedUI.invoke;
    RudedUI.invoke = (name, args, ...bytes) => { if (name === "begin_chapter_page_import") window.__begun += 1; return invoke(name, args, ...bytes); };`);
  await pick(hundred.slice(0, 60));
  await waitFor(driver, `window.__begun >= 10`, "the new pick staging", 60000);
  await type(driver, "chapter-title", "A hundred pages");
  await draftsSettled();
  assert.ok(await driver.executeScript(`return draftPageTokens.length === ${HUNDRED} && window.__begun < 60`), "still staging");
  await restart();
  const [draft] = (await nativeDrafts()).filter((entry) => entry.chapterTitle === "A hundred pages");
  assert.deepEqual([draft.pageCount, draft.stagedPages], [HUNDRED, staged]);
  await openStoryRow("Northbound Again");
  await click(driver, "comic-tab-drafts");
  assert.deepEqual(await chapterRows(), [`Draft A hundred pages ${HUNDRED} pages · Saved draft`]);
  await driver.executeScript(`document.querySelector("#author-comic-chapter-list .draft-row").click()`);
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the resumed wizard");
  await waitFor(driver, `document.querySelectorAll("#draft-page-list > li").length === ${HUNDRED}`, "the resumed list");
  await waitForThumbnails(sizes.slice(0, 3), 60000, 3);

  // By keyboard, while the other thumbnails still come in: Enter on page 3's Up twice, then on the first page's Remove.
  const focused = `document.activeElement.getAttribute("aria-label")`;
  await driver.executeScript(`document.querySelectorAll("#draft-page-list > li")[2].querySelector("button").focus()`);
  assert.equal(await driver.executeScript(`return ${focused}`), "Up, page 3");
  await driver.actions().sendKeys(Key.ENTER).perform();
  assert.equal(await driver.executeScript(`return ${focused}`), "Up, page 2", "the moved page keeps the focus");
  await driver.actions().sendKeys(Key.ENTER).perform();
  assert.equal(await driver.executeScript(`return ${focused}`), "Down, page 1", "at the top, its Down");
  assert.deepEqual(await driver.executeScript(`return draftPageTokens.slice(0, 3)`), [staged[2], staged[0], staged[1]]);
  await driver.executeScript(`document.querySelector("#draft-page-list > li button[aria-label='Remove, page 1']").focus()`);
  await driver.actions().sendKeys(Key.SPACE).perform();
  await waitFor(driver, `draftPageTokens.length === ${HUNDRED - 1}`, "the removal");
  assert.equal(await driver.executeScript(`return ${focused}`), "Remove, page 1", "the next page's Remove");
  assert.deepEqual(await driver.executeScript(`return draftPageTokens.slice(0, 2)`), [staged[0], staged[1]]);
  await draftsSettled();
  const [kept] = (await nativeDrafts()).filter((entry) => entry.chapterTitle === "A hundred pages");
  assert.deepEqual([kept.pageCount, kept.stagedPages.length], [HUNDRED - 1, HUNDRED - 1]);
  await click(driver, "cancel-new-chapter");
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden`, "the dashboard");
});

test("a double-clicked chapter row opens one preview; the sharing panel's error lines read as two", async () => {
  await openStoryRow("Northbound Again");
  await click(driver, "comic-tab-all");
  await recordCommands(driver);
  // The dashboard's story read, started when it was shown, may answer now and draw the rows
  // anew: a row that went stale before the double click is looked up again.
  for (let attempt = 1; ; attempt += 1) {
    try {
      const row = await driver.findElement({ css: "#author-comic-chapter-list .chapter-main" });
      await reveal(driver, row);
      await driver.actions().doubleClick(row).perform();
      break;
    } catch (error) {
      if (error.name !== "StaleElementReferenceError" || attempt === 3) throw error;
    }
  }
  await waitFor(driver, `document.getElementById("author-preview-status").textContent === ${JSON.stringify(`${CHAPTER} · page 1 of 2`)}`,
    "the first page", 30000);
  await settle(driver);
  assert.equal(await driver.executeScript(`return document.getElementById("author-preview-panel").open`), true);
  assert.deepEqual((await recordedNames(driver)).filter((name) => name === "prepare_author_chapter_preview"), ["prepare_author_chapter_preview"]);
  await driver.actions().sendKeys(Key.ESCAPE).perform();
  await waitFor(driver, `!document.getElementById("author-preview-panel").open`, "the preview to close");

  await driver.executeScript(`renderSharingStatus({ state: "attention", startedAt: 0, lastVerifiedAt: null, transport: "Tor connection failed",
    lastError: "network error: x", requestError: "onion stream 3: timed out", discovery: "disabled", service: null });
    document.getElementById("sharing-panel").showModal(); document.querySelector("#sharing-panel details").open = true;`);
  assert.equal(await driver.executeScript(`return document.getElementById("sharing-error").innerText`),
    "network error: x\nLast reader request error: onion stream 3: timed out");
  await driver.executeScript(`renderSharingStatus(null); document.getElementById("sharing-panel").close();`);
  await click(driver, "back-to-comics");
});
