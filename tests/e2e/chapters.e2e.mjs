// Where a creator spends their time, in the real window: stories on the dashboard, chapter pages
// staged through the native converter with their thumbnails, drafts that survive a restart,
// publishing, the offline preview, story edits and the gift sheet. Page images are made at test
// time with ImageMagick, each with its own width so that a thumbnail tells which page it shows.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, root } from "./harness.mjs";
import {
  click,
  onboardPublisher,
  type,
  waitFor,
  waitForScreen,
  waitForToast,
  screenshotWidths,
  settle,
  setWidth,
  DEFAULT_SIZE,
} from "./pages.mjs";

const PUBLISHER = "Studio Nine";
const STORY = "Northbound";
const CHAPTER = "The signal room";
const XSS = "<img src=x onerror=alert(1)>";
// Page name → [ImageMagick format, width]; the height is the same for all.
const PAGES = { "page1.png": ["png", 600], "page2.png": ["jpg", 610], "page10.png": ["webp", 620] };
const images = join(root, "images");

let app;
let driver;
let dataDirectory;

function makeImages() {
  mkdirSync(images, { recursive: true });
  for (const [name, [format, width]] of Object.entries(PAGES)) {
    const number = name.match(/\d+/)[0];
    execFileSync("convert", ["-size", `${width}x800`, "xc:white", "-fill", "black", "-font", "DejaVu-Sans",
      "-pointsize", "240", "-gravity", "center", "-annotate", "0", number, `${format}:${join(images, name)}`]);
  }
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

// The staged page list: per item its label, its buttons' states and its thumbnail's width.
async function pageList() {
  return driver.executeScript(`return Array.from(document.querySelectorAll("#draft-page-list > li"), (item) => ({
    label: item.querySelector("small").textContent,
    width: item.querySelector("img").naturalWidth,
    buttons: Array.from(item.querySelectorAll("button"), (b) => b.textContent + (b.disabled ? "-" : "")).join(" "),
  }))`);
}

async function waitForThumbnails(widths) {
  await waitFor(driver, `(() => { const images = Array.from(document.querySelectorAll("#draft-page-list img"));
    return JSON.stringify(images.map((image) => image.complete ? image.naturalWidth : 0)) === ${JSON.stringify(JSON.stringify(widths))}; })()`,
    `thumbnails of widths ${widths}`, 30000);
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

// SHA-256 of the bytes behind an image's blob address, in hexadecimal.
async function imageHash(selector) {
  return driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    fetch(document.querySelector(arguments[0]).src).then((r) => r.arrayBuffer()).then((bytes) => crypto.subtle.digest("SHA-256", bytes))
      .then((digest) => done(Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, "0")).join("")), (e) => done(String(e)));`,
  selector);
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
  await waitForThumbnails([600, 610, 620]);
  assert.equal(await driver.executeScript(`return document.getElementById("file-count").textContent`),
    "3 pages selected in saved draft order");
  assert.deepEqual((await pageList()).map(({ label, buttons }) => [label, buttons]), [
    ["Page 1", "Up- Down Remove"], ["Page 2", "Up Down Remove"], ["Page 3", "Up Down- Remove"]]);
  await screenshotWidths(driver, "wizard-thumbnails", "null",
    `document.getElementById("draft-page-list").scrollIntoView({ block: "center" })`);

  // Down on page 1, Up on page 3, then remove the page now first: 620, 600 remain.
  const moves = [[0, "Down", [610, 600, 620]], [2, "Up", [610, 620, 600]], [0, "Remove", [620, 600]]];
  for (const [index, label, widths] of moves) {
    await pageAction(index, label);
    await waitForThumbnails(widths);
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
  await waitForThumbnails([620, 600]);
  const thumbnail = await imageHash("#draft-page-list > li:first-child img");
  assert.match(thumbnail, /^[0-9a-f]{64}$/);

  await click(driver, "continue-from-pages");
  await waitFor(driver, `document.getElementById("author-step-label").textContent === "Step 2 of 4"`, "the access step");
  await driver.executeScript(`document.querySelector('input[name="author-payment-rail-choice"][value="free"]').click()`);
  assert.equal(await driver.executeScript(`return document.getElementById("author-payment-rail").value`), "free");
  await screenshotWidths(driver, "access-step");
  await click(driver, "continue-from-monetize");
  await waitFor(driver, `document.getElementById("author-step-label").textContent === "Step 3 of 4"`, "the review step");
  assert.equal(await driver.executeScript(`return document.getElementById("summary-access").textContent`), "Free access");
  await click(driver, "publish-chapter");
  await waitFor(driver, `document.getElementById("author-step-label").textContent === "Step 4 of 4"`, "the share step", 60000);
  assert.deepEqual(await outputOf("publish-output"),
    ["Published 2 pages to your catalog. Start publisher sharing when you are ready.", false]);
  assert.equal(await driver.executeScript(`return document.getElementById("published-gift-card").hidden`), false);
  assert.deepEqual(await nativeDrafts(), [], "the published chapter's draft is gone");
  await screenshotWidths(driver, "publish-result");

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
  const preview = `(() => { const s = document.getElementById("author-preview-status").textContent;
    const i = document.getElementById("author-preview-image");
    return [document.getElementById("author-preview-panel").open, s, i.complete ? i.naturalWidth : 0,
      document.getElementById("author-preview-previous").disabled, document.getElementById("author-preview-next").disabled]; })()`;
  await waitFor(driver, `${preview}[2] > 0`, "the first preview page", 30000);
  assert.deepEqual(await driver.executeScript(`return ${preview}`), [true, `${CHAPTER} · page 1 of 2`, 620, true, false]);
  assert.equal(await imageHash("#author-preview-image"), thumbnail, "the preview shows the staged page's bytes");
  await screenshotWidths(driver, "preview");
  await click(driver, "author-preview-next");
  await waitFor(driver, `${preview}[1] === ${JSON.stringify(`${CHAPTER} · page 2 of 2`)}`, "the second page");
  await waitFor(driver, `${preview}[2] === 600`, "the second image");
  assert.deepEqual(await driver.executeScript(`return ${preview}`), [true, `${CHAPTER} · page 2 of 2`, 600, false, true]);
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
    RudedUI.invoke = (name, args) => { if (name === "begin_chapter_page_import") window.__imports += 1; return invoke(name, args); };`);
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
