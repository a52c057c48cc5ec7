// The chapter's pages: limits and reading order, staging in chunks, the page list with its
// thumbnails, moving and removing pages.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, plain, assertNoPageErrors } = require("./support/page");
const { startedPage, attempt, BLOB_URLS, setFiles, stagingHandlers } = require("./support/author_page");
const { installPageWorker } = require("./support/page_worker");

const MiB = 1024 * 1024;

test("the page limits are checked in order, at their exact edges", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const pages = (count, size) => Array.from({ length: count }, () => ({ size }));
  const cases = [
    ["no page", [], "Error: Choose at least one source page."],
    ["500 pages", pages(500, 1), "ok"],
    ["501 pages", pages(501, 1), "Error: A chapter cannot contain more than 500 source pages."],
    ["501 empty pages: the count comes first", pages(501, 0), "Error: A chapter cannot contain more than 500 source pages."],
    ["an empty page", [{ size: 0 }], "Error: Each source page must be between 1 byte and 50 MiB."],
    ["a page of 1 byte", [{ size: 1 }], "ok"],
    ["a page of exactly 50 MiB", [{ size: 50 * MiB }], "ok"],
    ["a page of 50 MiB and 1 byte", [{ size: 50 * MiB + 1 }], "Error: Each source page must be between 1 byte and 50 MiB."],
    ["exactly 512 MiB in all", [...pages(10, 50 * MiB), { size: 12 * MiB }], "ok"],
    ["512 MiB and 1 byte in all", [...pages(10, 50 * MiB), { size: 12 * MiB + 1 }], "Error: A chapter cannot contain more than 512 MiB of source images."],
  ];
  for (const [name, selected, expected] of cases) {
    assert.equal(attempt(page, `(validateSelectedPageFiles(window.__input), "ok")`, selected), expected, name);
  }
});

test("picked files are put in natural order; the count line says how they are ordered", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  setFiles(page, [["page2.png", 1], ["page10.png", 1], ["page1.png", 1], ["Page9.png", 1]]);
  assert.deepEqual(plain(page.run("orderedPageFiles().map((file) => file.name)")), ["page1.png", "page2.png", "Page9.png", "page10.png"]);
  const label = () => page.byId("file-count").textContent;
  const cases = [
    [[], false, [], "PNG, JPEG, or WebP · up to 500 pages"],
    [[["a.png", 1]], false, [], "1 page selected in filename order"],
    [[["a.png", 1], ["b.png", 1]], false, [], "2 pages selected in filename order"],
    [[["a.png", 1], ["b.png", 1]], true, ["t1"], "1 page selected in saved draft order"],
    [[], true, ["t1", "t2", "t3"], "3 pages selected in saved draft order"],
    [[["a.png", 1]], true, [], "PNG, JPEG, or WebP · up to 500 pages"],
  ];
  for (const [files, staged, tokens, expected] of cases) {
    setFiles(page, files);
    page.window.__input = tokens;
    page.run(`draftPagesStaged = ${staged}; draftPageTokens = window.__input.slice(); updatePageCountLabel();`);
    assert.equal(label(), expected, JSON.stringify([files, staged, tokens]));
  }
});

test("500 picked pages are put in natural order with one collator, not a locale comparison per pair", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const names = Array.from({ length: 500 }, (_, i) => `page${((i * 7919) % 500) + 1}.png`);
  setFiles(page, names.map((name) => [name, 1]));
  // Each locale comparison with options builds a collator of its own: some 25 ms for 300 pages,
  // on the page's thread, at every pick.
  const compare = page.window.String.prototype.localeCompare;
  let comparisons = 0;
  page.window.String.prototype.localeCompare = function (...args) {
    comparisons += 1;
    return compare.apply(this, args);
  };
  const ordered = plain(page.run("orderedPageFiles().map((file) => file.name)"));
  page.window.String.prototype.localeCompare = compare;
  assert.deepEqual(ordered, Array.from({ length: 500 }, (_, i) => `page${i + 1}.png`));
  assert.equal(comparisons, 0);
});

test("a new pick is staged in 512 KiB chunks in reading order and saved as the draft's pages", async (t) => {
  const side = stagingHandlers();
  const page = await startedPage(side.handlers, BLOB_URLS);
  t.after(page.close);
  page.byId("comic-title").value = "Northbound";
  setFiles(page, [["p2.png", 524289], ["p1.png", 524288]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  await page.run("nativePageFilesReady");
  await page.run("draftSaveQueue");
  assert.deepEqual([...side.staged.values()], [[524288], [524288, 1]], "p1 first, p2 in two chunks");
  assert.deepEqual(plain(page.run("draftPageTokens")), ["staged-import-1", "staged-import-2"]);
  assert.equal(side.calls.saves.at(-1).pageCount, 2);
  assert.deepEqual(side.calls.saves.at(-1).stagedPages, ["staged-import-1", "staged-import-2"]);
  await until(() => page.document.querySelectorAll("#draft-page-list img[src^='blob:']").length === 2, "both thumbnails");
  const items = Array.from(page.document.querySelectorAll("#draft-page-list > li"), (item) =>
    [item.querySelector("img").alt, ...Array.from(item.querySelectorAll("button"), (b) => b.textContent + (b.disabled ? "-" : ""))]);
  assert.deepEqual(items, [["Page 1", "Up-", "Down", "Remove"], ["Page 2", "Up", "Down-", "Remove"]]);
  assert.equal(page.byId("file-count").textContent, "2 pages selected in saved draft order");
  page.run("clearChapterPages(true)");
  assert.equal(page.window.__blobs.size, 0, "the thumbnails were released");
  assertNoPageErrors(page);
});

test("a staging that fails part way leaves nothing behind, names the page, and keeps the pick", async (t) => {
  const cases = [
    // [refused upload (its chunk sizes), the converter's answer, what the page shows]
    [(chunks) => chunks[0] === 3, "The page image could not be decoded.", "c.png: The page image could not be decoded."],
    [(chunks) => chunks[0] === 3, "invalid protocol object: image dimensions exceed safety limits",
      "c.png: invalid protocol object: image dimensions exceed safety limits (at most 16,000,000 pixels and 20,000 pixels a side)"],
    [(chunks) => chunks[0] === 3, "c.png is damaged", "c.png is damaged"],
  ];
  for (const [refuse, answer, shown] of cases) {
    const side = stagingHandlers({ refuse, answer });
    const page = await startedPage(side.handlers);
    setFiles(page, [["a.png", 1], ["b.png", 2], ["c.png", 3], ["d.png", 4]]);
    page.byId("page-files").dispatchEvent(new page.window.Event("change"));
    await page.run("nativePageFilesReady");
    assert.deepEqual(side.calls.discardedImports, ["import-3"]);
    assert.deepEqual(side.calls.discardedPages, ["staged-import-1", "staged-import-2"]);
    assert.deepEqual(plain(page.run("draftPageTokens")), []);
    assert.equal(page.byId("toast").textContent, shown);
    assert.ok(page.byId("toast").classList.contains("error"));
    const status = page.byId("page-import-status");
    assert.deepEqual([status.hidden, status.textContent, status.classList.contains("error")], [false, shown, true]);
    const button = page.byId("continue-from-pages");
    assert.deepEqual([button.disabled, button.getAttribute("aria-busy"), button.textContent], [false, null, "Continue"]);
    // The pick stays: the count line and the step's checks still go by the picked files.
    assert.equal(page.byId("file-count").textContent, "4 pages selected in filename order");
    assert.equal(page.run("selectedPageFiles().length"), 4);
    page.close();
  }
});

test("a background staging shows its page in its own line and on Continue, which waits until it ends", async (t) => {
  const side = stagingHandlers();
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const page = await startedPage({
    ...side.handlers,
    stage_chapter_page: async (args) => {
      if (args.importToken === "import-2") await held;
      return side.handlers.stage_chapter_page(args);
    },
  });
  t.after(page.close);
  page.byId("comic-title").value = "Northbound";
  setFiles(page, [["a.png", 1], ["b.png", 2], ["c.png", 3]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  const status = page.byId("page-import-status");
  const button = page.byId("continue-from-pages");
  await until(() => status.textContent === "Processing page 2 of 3…", "the second page's conversion");
  assert.deepEqual([status.hidden, button.disabled, button.getAttribute("aria-busy"), button.textContent],
    [false, true, "true", "Processing page 2 of 3…"]);
  button.click();
  release();
  await page.run("nativePageFilesReady");
  assert.deepEqual([status.hidden, button.disabled, button.getAttribute("aria-busy"), button.textContent],
    [true, false, null, "Continue"]);
  assert.equal(page.run("currentAuthorStep"), 0, "a click made while it waited moves nothing");
  assert.deepEqual(plain(page.run("draftPageTokens")), ["staged-import-1", "staged-import-2", "staged-import-3"]);
});

test("the next page is read while one is staged, its chunks still cross one at a time, and its failed read discards", async (t) => {
  const side = stagingHandlers();
  const events = [];
  let inFlight = 0;
  let most = 0;
  const page = await startedPage({
    ...side.handlers,
    stage_chapter_page_chunk: async (args, bytes) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      events.push(`chunk ${args.importToken}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
      inFlight -= 1;
      return side.handlers.stage_chapter_page_chunk(args, bytes);
    },
    stage_chapter_page: (args) => (events.push(`stage ${args.importToken}`), side.handlers.stage_chapter_page(args)),
  });
  t.after(page.close);
  const cases = [
    ["both read", 3, ["read a.png", "read b.png", "chunk import-1", "chunk import-1", "stage import-1", "chunk import-2", "stage import-2"], ""],
    // b.png claims a byte more than it holds: every reader comes back short.
    ["b.png unreadable", 4, ["read a.png", "read b.png", "chunk import-3", "chunk import-3", "stage import-3"], "Error: Could not read b.png."],
  ];
  for (const [name, claimed, expected, toast] of cases) {
    events.length = 0;
    setFiles(page, [["b.png", 3], ["a.png", 524289]]);
    for (const file of page.byId("page-files").files) {
      if (file.name === "b.png") Object.defineProperty(file, "size", { value: claimed });
      file.arrayBuffer = () => {
        if (!events.includes(`read ${file.name}`)) events.push(`read ${file.name}`);
        return new Promise((resolve) => {
          const reader = new page.window.FileReader();
          reader.onload = () => resolve(reader.result);
          reader.readAsArrayBuffer(file);
        });
      };
    }
    page.byId("page-files").dispatchEvent(new page.window.Event("change"));
    await page.run("nativePageFilesReady");
    assert.deepEqual(events, expected, name);
    assert.equal(most, 1, `${name}: one chunk at a time`);
    assert.equal(page.byId("toast").textContent, toast, name);
  }
  assert.deepEqual(side.calls.discardedImports, ["import-4"], "the unread page's upload");
  assert.deepEqual(side.calls.discardedPages, ["staged-import-3"], "and the page staged before it");
  assertNoPageErrors(page);
});

test("a failed draft save after staging puts back the previous page list and its form", async (t) => {
  const side = stagingHandlers({ failSaves: 1 });
  const page = await startedPage(side.handlers);
  t.after(page.close);
  setFiles(page, [["a.png", 1], ["b.png", 1]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  await page.run("nativePageFilesReady");
  assert.deepEqual(side.calls.discardedPages, ["staged-import-1", "staged-import-2"]);
  assert.deepEqual(plain(page.run("[draftPageTokens, draftPagesStaged, selectedPageCount()]")), [[], false, 2],
    "the picked files still count");
  assert.equal(page.byId("file-count").textContent, "2 pages selected in filename order");
  assert.equal(page.byId("toast").textContent, "Publisher drafts exceed the 1 GiB backup storage limit.");
});

test("a pick abandoned while staging stops before its next page, releases its pages and leaves the list alone", async (t) => {
  const side = stagingHandlers();
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  const page = await startedPage({ ...side.handlers, stage_chapter_page: async (args) => (await gate, side.handlers.stage_chapter_page(args)) });
  t.after(page.close);
  setFiles(page, [["a.png", 1], ["b.png", 1]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  const staging = page.run("nativePageFilesReady");
  page.run("invalidateNativePageSelection()");
  release();
  await staging;
  assert.deepEqual(side.calls.discardedPages, ["staged-import-1"]);
  assert.equal(page.bridge.callsOf("begin_chapter_page_import").length, 1, "the second page is not uploaded");
  assert.deepEqual(plain(page.run("[draftPageTokens, draftPagesStaged]")), [[], false]);
  assert.equal(page.byId("toast").textContent, "");
});

test("moving and removing pages; removing the last one also drops the picked files", async (t) => {
  const side = stagingHandlers();
  const page = await startedPage(side.handlers);
  t.after(page.close);
  page.byId("chapter-title").value = "One";
  setFiles(page, [["a.png", 1]]);
  page.run(`draftPageTokens = ["t1", "t2", "t3"]; draftPagesStaged = true; renderDraftPages();`);
  const click = (index, label) =>
    Array.from(page.document.querySelectorAll("#draft-page-list > li")[index].querySelectorAll("button")).find((b) => b.textContent === label).click();
  const steps = [
    [0, "Down", ["t2", "t1", "t3"]],
    [2, "Up", ["t2", "t3", "t1"]],
    [1, "Remove", ["t2", "t1"]],
    [0, "Remove", ["t1"]],
  ];
  for (const [index, label, tokens] of steps) {
    click(index, label);
    assert.deepEqual(plain(page.run("draftPageTokens")), tokens, `${label} ${index}`);
  }
  assert.equal(page.run("selectedPageFiles().length"), 1);
  click(0, "Remove");
  await page.run("draftSaveQueue");
  assert.equal(page.byId("page-files").value, "");
  assert.equal(page.byId("file-count").textContent, "PNG, JPEG, or WebP · up to 500 pages");
  assert.deepEqual(side.calls.saves.at(-1).stagedPages, [], "the draft no longer names the removed pages");
  assert.equal(side.calls.saves.at(-1).pageCount, 0);
});

test("moved and removed by keyboard, the page keeps the focus; each button names its page after its visible word", async (t) => {
  const page = await startedPage(stagingHandlers().handlers);
  t.after(page.close);
  page.run(`draftPageTokens = ["t1", "t2", "t3"]; draftPagesStaged = true; renderDraftPages();`);
  const item = (index) => page.document.querySelectorAll("#draft-page-list > li")[index];
  const names = () => Array.from(page.document.querySelectorAll("#draft-page-list button"), (b) => `${b.textContent}|${b.getAttribute("aria-label")}`);
  assert.deepEqual(names(), ["Up|Up, page 1", "Down|Down, page 1", "Remove|Remove, page 1", "Up|Up, page 2", "Down|Down, page 2",
    "Remove|Remove, page 2", "Up|Up, page 3", "Down|Down, page 3", "Remove|Remove, page 3"]);
  item(2).querySelector("button").focus();
  const focused = () => page.document.activeElement.getAttribute("aria-label");
  const steps = [
    ["Up, page 2", ["t1", "t3", "t2"], "the moved page's Up, one place higher"],
    ["Down, page 1", ["t3", "t1", "t2"], "at the top its Up is disabled: its Down"],
    ["Down, page 2", ["t1", "t3", "t2"], "Down follows the page down"],
  ];
  for (const [label, tokens, what] of steps) {
    page.document.activeElement.click();
    assert.deepEqual(plain(page.run("draftPageTokens")), tokens, what);
    assert.equal(focused(), label, what);
  }
  item(1).querySelectorAll("button")[2].focus();
  const removals = [
    [["t1", "t2"], "Remove, page 2", "the page that takes its place"],
    [["t1"], "Remove, page 1", "the page before, when the last one goes"],
  ];
  for (const [tokens, label, what] of removals) {
    page.document.activeElement.click();
    assert.deepEqual(plain(page.run("draftPageTokens")), tokens, what);
    assert.equal(focused(), label, what);
  }
  page.document.activeElement.click();
  assert.equal(page.document.activeElement, page.byId("page-files"), "with no page left, the picker");
  await page.run("draftSaveQueue");
});

test("on a long list a move or a removal redraws only the items whose page changed", async (t) => {
  const page = await startedPage(stagingHandlers().handlers, BLOB_URLS);
  t.after(page.close);
  const tokens = Array.from({ length: 300 }, (_, i) => `t${i + 1}`);
  page.window.__input = tokens;
  // Every thumbnail loaded already, so that the list shows its images.
  page.run(`draftPageTokens = window.__input.slice(); draftPagesStaged = true;
    for (const token of draftPageTokens) draftPagePreviewUrls.set(token, "blob:https://app.localhost/" + token);
    renderDraftPages();`);
  const list = page.byId("draft-page-list");
  const shown = () => Array.from(list.children, (item) => [item.querySelector("img").getAttribute("src"), item.querySelector("img").alt,
    item.querySelector("small").textContent, ...Array.from(item.querySelectorAll("button"), (b) => `${b.getAttribute("aria-label")}${b.disabled ? "-" : ""}`)]);
  const expected = (order) => order.map((token, i) => [`blob:https://app.localhost/${token}`, `Page ${i + 1}`, `Page ${i + 1}`,
    `Up, page ${i + 1}${i === 0 ? "-" : ""}`, `Down, page ${i + 1}${i === order.length - 1 ? "-" : ""}`, `Remove, page ${i + 1}`]);
  assert.deepEqual(shown(), expected(tokens));
  const created = [];
  const createElement = page.document.createElement.bind(page.document);
  page.document.createElement = (name, ...rest) => (created.push(name), createElement(name, ...rest));
  const changed = new Set();
  const note = (records) => {
    for (const record of records) {
      if (record.target === list) {
        changed.add("list");
        continue;
      }
      const item = (record.target.nodeType === 1 ? record.target : record.target.parentNode).closest("li");
      changed.add(Array.prototype.indexOf.call(list.children, item));
    }
  };
  const observer = new page.window.MutationObserver(note);
  observer.observe(list, { subtree: true, childList: true, attributes: true, characterData: true });
  const redrawn = async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
    note(observer.takeRecords());
    const seen = [...changed].sort((a, b) => String(a).localeCompare(String(b), undefined, { numeric: true }));
    changed.clear();
    return seen;
  };
  const button = (index, word) => Array.from(list.children[index].querySelectorAll("button")).find((b) => b.textContent === word);
  const order = tokens.slice();
  const steps = [
    ["Up on page 150", () => button(149, "Up").click(), () => ([order[148], order[149]] = [order[149], order[148]]), [148, 149]],
    ["Down on page 1", () => button(0, "Down").click(), () => ([order[0], order[1]] = [order[1], order[0]]), [0, 1]],
    ["Remove on page 299", () => button(298, "Remove").click(), () => order.splice(298, 1), [298, "list"]],
  ];
  for (const [what, act, apply, items] of steps) {
    const before = Array.from(list.children);
    act();
    apply();
    assert.deepEqual(shown(), expected(order), what);
    assert.deepEqual(await redrawn(), items, `${what}: the items redrawn`);
    assert.deepEqual(created, [], `${what}: no item drawn anew`);
    assert.ok(Array.from(list.children).every((item, i) => item === before[i]), `${what}: the items stay in place`);
  }
  // An item's buttons act on the page it shows now.
  button(148, "Down").click();
  [order[148], order[149]] = [order[149], order[148]];
  assert.deepEqual(plain(page.run("draftPageTokens")), order);
  assert.deepEqual(shown(), expected(order));
  observer.disconnect();
  await page.run("draftSaveQueue");
});

test("a thumbnail is made once, small, in the page's worker; the page keeps no staged page and draws no list for it", async (t) => {
  // Pages of 1800 x 2550 pixels in two chunks each; at most two thumbnails load at once.
  const page2x = Buffer.from("1800x2550").toString("base64");
  let loading = new Set();
  let most = 0;
  let log;
  const page = await startedPage({
    load_staged_chapter_page_chunk: async ({ token, offset }) => {
      loading.add(token);
      most = Math.max(most, loading.size);
      await new Promise((resolve) => setTimeout(resolve, 5));
      if (offset > 0) loading.delete(token);
      return offset === 0
        ? { dataBase64: page2x.slice(0, 4), nextOffset: 3, complete: false }
        : { dataBase64: page2x.slice(4), nextOffset: 9, complete: true };
    },
  }, {
    before: (window) => {
      BLOB_URLS.before(window);
      log = installPageWorker(window);
      Object.defineProperty(window, "devicePixelRatio", { value: 2, configurable: true });
    },
  });
  t.after(page.close);
  page.run(`draftPageTokens = ["t1", "t2", "t3", "t4"]; draftPagesStaged = true; renderDraftPages();`);
  const items = Array.from(page.document.querySelectorAll("#draft-page-list > li"));
  await until(() => page.document.querySelectorAll("#draft-page-list img[src^='blob:']").length === 4, "four thumbnails");
  assert.deepEqual(Array.from(page.document.querySelectorAll("#draft-page-list > li")), items, "the items got their image in place");
  assert.equal(most, 2, "two loads at once");
  assert.deepEqual(log.workers, ["common.js"], "one worker, the shared script");
  assert.deepEqual(log.requests, Array(4).fill({ width: 104, height: 132, type: "image/avif", parts: 2 }), "the box at the device's pixel ratio");
  assert.equal(log.decodes.length, 4, "each page decoded once");
  assert.deepEqual(log.resizes, Array(4).fill([1800, 2550, 104, 147, "high"]), "scaled to cover the box");
  assert.deepEqual(log.thumbnails, Array(4).fill([104, 147, "image/jpeg", "small"]));
  assert.ok(log.bitmaps.every((bitmap) => bitmap.closed), "every decoded page is released");
  const kept = [...page.window.__blobs.values()];
  assert.deepEqual(kept.map((blob) => [blob.type, blob.size]), Array(4).fill(["image/jpeg", "thumbnail 104x147".length]),
    "the page holds the small images only");
  assertNoPageErrors(page);
});

test("an upload crosses as bytes beside its import token, chunk by chunk, with no Base64 made", async (t) => {
  const side = stagingHandlers();
  let log;
  const page = await startedPage(side.handlers, { before: (window) => (log = installPageWorker(window)) });
  t.after(page.close);
  const bytesOf = (size, seed) => Uint8Array.from({ length: size }, (_, i) => (i * 7 + seed) % 256);
  const sources = [["p1.png", bytesOf(524289, 1)], ["p2.png", bytesOf(3, 2)], ["p3.png", bytesOf(524290, 3)]];
  setFiles(page, sources);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  await page.run("nativePageFilesReady");
  assert.deepEqual(log.encodes, [], "no chunk is Base64-encoded");
  assert.deepEqual([...side.staged.values()], [[524288, 1], [3], [524288, 2]]);
  const chunks = page.bridge.callsOf("stage_chapter_page_chunk");
  assert.deepEqual(chunks.map((call) => Object.keys(call.args)), Array(5).fill(["importToken"]));
  // Each chunk is its own window of the page, in order: together they are the page's bytes.
  const joined = (token) => Buffer.concat(chunks.filter((call) => call.args.importToken === token).map((call) => call.bytes));
  assert.deepEqual(["import-1", "import-2", "import-3"].map(joined), sources.map(([, bytes]) => Buffer.from(bytes)));
  await until(() => page.run("draftPagePreviewLoads.size === 0"), "the thumbnails' loads to end");
});

test("the page's worker serves a whole staging and its thumbnails, ends once idle, and a later request starts another", async (t) => {
  const side = stagingHandlers();
  side.handlers.load_staged_chapter_page_chunk = ({ offset }) =>
    ({ dataBase64: Buffer.from("60x70").toString("base64"), nextOffset: offset + 5, complete: true });
  let log;
  const page = await startedPage(side.handlers, { before: (window) => (BLOB_URLS.before(window), (log = installPageWorker(window))) });
  t.after(page.close);
  setFiles(page, [["p1.png", 524289], ["p2.png", 3], ["p3.png", 7]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  await page.run("nativePageFilesReady");
  await until(() => page.document.querySelectorAll("#draft-page-list img[src^='blob:']").length === 3, "the thumbnails");
  assert.deepEqual([log.workers.length, log.ended], [1, 0], "one worker for the staging and the thumbnails, still there");
  // Its heap holds what went through it until it ends.
  await until(() => log.ended === 1, "the idle worker to end", 6000);
  page.run("renderDraftPages(); clearDraftPagePreviewUrls(); draftPageTokens = ['staged-import-1']; renderDraftPages();");
  await until(() => page.document.querySelectorAll("#draft-page-list img[src^='blob:']").length === 1, "the thumbnail again");
  assert.deepEqual([log.workers.length, log.ended], [2, 1], "a new worker for the next request");
  assertNoPageErrors(page);
});

test("a thumbnail load abandoned by a newer rendering is fetched again", async (t) => {
  const waiting = [];
  const page = await startedPage({
    load_staged_chapter_page_chunk: ({ token, offset }) =>
      new Promise((resolve) => waiting.push(() => resolve({ dataBase64: "AAAA", nextOffset: offset + 3, complete: true, token }))),
  }, BLOB_URLS);
  t.after(page.close);
  page.run(`draftPageTokens = ["t1", "t2"]; draftPagesStaged = true; renderDraftPages();`);
  await until(() => waiting.length === 2, "both loads");
  // "Down" on the first page re-renders while both loads run; they finish for an old rendering.
  page.$("#draft-page-list > li:first-child").querySelectorAll("button")[1].click();
  while (waiting.length > 0) waiting.shift()();
  await until(() => waiting.length === 2, "both loads again");
  while (waiting.length > 0) waiting.shift()();
  await until(() => page.document.querySelectorAll("#draft-page-list img[src^='blob:']").length === 2, "both thumbnails");
  assert.deepEqual(plain(page.run("draftPageTokens")), ["t2", "t1"]);
});
