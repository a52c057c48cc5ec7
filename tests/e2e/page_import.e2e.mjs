// A chapter's page import in the real window: the page list keeps a readable row for every
// page however many it holds, a staging in the background shows which page it is on while
// Continue waits, and a page the converter refuses is named with its limit while the pick stays.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, root } from "./harness.mjs";
import { click, onboardPublisher, png, screenshotWidths, setWidth, type, waitFor, waitForScreen, DEFAULT_SIZE } from "./pages.mjs";

const images = join(root, "import-pages");
const PIXEL_LIMIT = "at most 16,000,000 pixels and 20,000 pixels a side";
let app;
let driver;
let dataDirectory;

// Small pages p1.png … p<count>.png, each a little taller than the one before.
function smallPages(count) {
  const directory = join(images, `small-${count}`);
  mkdirSync(directory, { recursive: true });
  return Array.from({ length: count }, (_, i) => {
    const path = join(directory, `p${i + 1}.png`);
    writeFileSync(path, png(40, 50 + i, i));
    return path;
  });
}

async function pick(paths) {
  await driver.executeScript(`document.getElementById("page-files").value = ""`);
  await (await driver.findElement({ id: "page-files" })).sendKeys(paths.join("\n"));
}

// Each page's conversion is held back a little, so that a person (and this test) sees the
// staging under way.
async function slowConversions(ms) {
  await driver.executeScript(`if (!window.__realInvoke) window.__realInvoke = RudedUI.invoke;
    const invoke = window.__realInvoke;
    RudedUI.invoke = async (name, args, ...bytes) => {
      if (name === "stage_chapter_page" && ${ms} > 0) await new Promise((resolve) => setTimeout(resolve, ${ms}));
      return invoke(name, args, ...bytes);
    };`);
}

// What a person meets at each row of the list, every row scrolled into view in turn and looked
// at once the window has drawn it: the row's height and its thumbnail's, and whether each of its
// buttons is what lies under its centre (or else what does).
const ROWS = `const done = arguments[arguments.length - 1];
(async () => {
  const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
  const rows = [];
  for (const item of document.querySelectorAll("#draft-page-list > li")) {
    item.scrollIntoView({ block: "nearest" });
    await frame();
    await frame();
    const row = item.getBoundingClientRect();
    const image = item.querySelector("img").getBoundingClientRect();
    const buttons = Array.from(item.querySelectorAll("button"), (button) => {
      const box = button.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return hit === button || (hit ? hit.id || hit.className || hit.tagName : null);
    });
    rows.push({ row: row.height, image: image.height, buttons });
  }
  return rows;
})().then(done, (error) => done(String(error)));`;

const importStatus = `(() => { const status = document.getElementById("page-import-status");
  const button = document.getElementById("continue-from-pages");
  return [status.hidden ? null : status.textContent, button.disabled, button.getAttribute("aria-busy"), button.textContent]; })()`;

function importsLeft() {
  const directory = join(dataDirectory, "chapter-imports");
  return existsSync(directory) ? readdirSync(directory).filter((name) => name.endsWith(".source")) : [];
}

before(async () => {
  mkdirSync(images, { recursive: true });
  app = await startApp();
  driver = app.driver;
  await onboardPublisher(driver, "Studio Nine");
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden`, "the dashboard");
  dataDirectory = (await invoke(driver, "app_status")).value.dataDirectory;
  await click(driver, "comics-new-chapter");
  await waitFor(driver, `!document.getElementById("author-publishing").hidden`, "the wizard");
  await type(driver, "comic-title", "Northbound");
});

after(async () => {
  await app?.stop();
});

test("one page over the pixel limit among small ones: named with its limit, the pick kept, nothing left staged", async () => {
  const directory = join(images, "refused");
  mkdirSync(directory, { recursive: true });
  const names = ["a1.png", "a2.png", "a3-wide.png", "a4.png", "a5.png"];
  const paths = names.map((name, i) => {
    const path = join(directory, name);
    writeFileSync(path, name === "a3-wide.png" ? png(4001, 4000, 3) : png(40, 60, i));
    return path;
  });
  const listed = await driver.executeScript(`return draftPageTokens.slice()`);
  await pick(paths);
  const sentence = "invalid protocol object: image dimensions exceed safety limits";
  await waitFor(driver, `(${importStatus}[0] || "").includes("a3-wide.png")`, "the refusal", 60000);
  const [text, disabled, busy, label] = await driver.executeScript(`return ${importStatus}`);
  assert.equal(text, `a3-wide.png: ${sentence} (${PIXEL_LIMIT})`);
  assert.deepEqual([disabled, busy, label], [false, null, "Continue"]);
  const toast = await driver.executeScript(`const toast = document.getElementById("toast");
    return [toast.textContent, toast.classList.contains("error")]`);
  assert.deepEqual(toast, [text, true]);
  await screenshotWidths(driver, "page-import-refused", "null",
    `document.getElementById("page-import-status").scrollIntoView({ block: "center" }); document.getElementById("toast").classList.add("visible")`);
  // The pick stays as it was chosen; what was converted of it is gone, the earlier pages stay listed.
  assert.deepEqual(await driver.executeScript(`return Array.from(document.getElementById("page-files").files, (file) => file.name)`), names);
  assert.equal(await driver.executeScript(`return document.getElementById("file-count").textContent`), "5 pages selected in filename order");
  assert.deepEqual(await driver.executeScript(`return draftPageTokens.slice()`), listed);
  assert.deepEqual(importsLeft(), []);
  await driver.executeScript(`document.getElementById("toast").classList.remove("visible")`);
  await setWidth(driver, DEFAULT_SIZE.width);
});

test("while pages stage, the step says which one and Continue waits; a click then never moves the wizard later", async () => {
  const pages = smallPages(4);
  await slowConversions(2500);
  await pick(pages);
  await waitFor(driver, `/^Processing page [1-4] of 4…$/.test(${importStatus}[0] || "")`, "the progress line");
  const [text, disabled, busy, label] = await driver.executeScript(`return ${importStatus}`);
  assert.match(text, /^Processing page [1-4] of 4…$/);
  assert.deepEqual([disabled, busy, label], [true, "true", text], "Continue shows that it waits");
  // The author tries to go on meanwhile: nothing happens, now or when the staging ends.
  await driver.executeScript(`document.getElementById("continue-from-pages").click()`);
  await screenshotWidths(driver, "page-import-progress", "null",
    `document.getElementById("page-import-status").scrollIntoView({ block: "center" })`);
  assert.match((await driver.executeScript(`return ${importStatus}`))[0] || "", /^Processing page [1-4] of 4…$/,
    "the screenshots show the staging under way");
  await waitFor(driver, `draftPageTokens.length === 4`, "the staged pages", 60000);
  await waitFor(driver, `${importStatus}[1] === false`, "Continue to be ready");
  assert.deepEqual(await driver.executeScript(`return ${importStatus}`), [null, false, null, "Continue"]);
  assert.equal(await driver.executeScript(`return document.getElementById("author-step-label").textContent`), "Step 1 of 4");
  await slowConversions(0);
  await setWidth(driver, DEFAULT_SIZE.width);
});

test("the page list keeps every row at its height at 8 and 40 pages, with its buttons on top", async () => {
  await slowConversions(0);
  await driver.executeScript(`showAuthorStep(0)`);
  for (const count of [8, 40]) {
    await pick(smallPages(count));
    await waitFor(driver, `draftPageTokens.length === ${count} && draftPagePreviewLoads.size === 0 &&
      document.querySelectorAll("#draft-page-list img[src]").length === ${count}`, `${count} staged pages with thumbnails`, 120000);
    await driver.executeScript(`document.getElementById("draft-page-list").scrollIntoView({ block: "center" })`);
    const rows = await driver.executeAsyncScript(ROWS);
    assert.equal(rows.length, count);
    rows.forEach(({ row, image, buttons }, index) => {
      assert.ok(image >= 60, `page ${index + 1} of ${count}: its thumbnail is ${image} px tall`);
      assert.ok(row >= image, `page ${index + 1} of ${count}: the row is ${row} px tall, its thumbnail ${image} px`);
      assert.deepEqual(buttons, [true, true, true], `page ${index + 1} of ${count}: Up, Down and Remove can be clicked`);
    });
  }
  await screenshotWidths(driver, "page-list-40", "null", `const list = document.getElementById("draft-page-list");
    list.scrollIntoView({ block: "center" }); list.scrollTop = list.scrollHeight / 2;`);
  await setWidth(driver, DEFAULT_SIZE.width);
});
