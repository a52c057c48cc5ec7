// The chapter preview: paging, clicks while a page loads, and a page that arrives after closing.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle } = require("./support/page");
const { startedPage, BLOB_URLS } = require("./support/author_page");

const STORY_ID = "c".repeat(64);
const CHAPTER_ID = "d".repeat(64);

test("the preview pages through, ignores clicks while loading and drops a page that arrives after closing", async (t) => {
  const pending = [];
  const page = await startedPage({
    author_comic_summaries: () => [{ comicId: STORY_ID, title: "Northbound", summary: "", chapters: [{ chapterId: CHAPTER_ID, title: "A", rail: "free" }] }],
    prepare_author_chapter_preview: () => ({ title: "A", mediaType: "image/avif", renderId: 7, pageCount: 3, offline: true }),
    load_author_preview_page_chunk: (args) => new Promise((resolve) => pending.push([args, resolve])),
    stop_author_chapter_preview: () => null,
  }, BLOB_URLS);
  t.after(page.close);
  const answer = (complete = true) => {
    const [args, resolve] = pending.shift();
    resolve({ dataBase64: "AAAA", nextOffset: args.offset + 3, complete });
    return args;
  };
  const buttons = () => [page.byId("author-preview-previous").disabled, page.byId("author-preview-next").disabled];
  page.$("#author-story-list .story-row").click();
  await settle();
  page.$("#author-comic-chapter-list .chapter-main").click();
  await until(() => pending.length === 1, "the first chunk request");
  assert.equal(page.byId("author-preview-status").textContent, "Loading page 1 of 3…");
  answer(false);
  await until(() => pending.length === 1, "the second chunk");
  assert.equal(answer().offset, 3);
  await until(() => page.byId("author-preview-status").textContent === "A · page 1 of 3", "the first page");
  assert.deepEqual(buttons(), [true, false]);
  assert.equal(page.byId("author-preview-image").alt, "A, page 1");
  page.byId("author-preview-next").click();
  page.byId("author-preview-next").click();
  await settle();
  assert.equal(pending.length, 1, "the second click is ignored while the page loads");
  assert.equal(answer().pageIndex, 1);
  await until(() => page.byId("author-preview-status").textContent === "A · page 2 of 3", "the second page");
  assert.deepEqual(buttons(), [false, false]);
  page.byId("author-preview-next").click();
  await until(() => pending.length === 1, "the third page's request");
  page.byId("close-author-preview").click();
  answer();
  await settle();
  assert.equal(page.byId("author-preview-image").hasAttribute("src"), false);
  assert.equal(page.window.__blobs.size, 0, "every page image was released");
  assert.equal(page.run("authorPreviewSession"), null);
  assert.ok(page.bridge.names().includes("stop_author_chapter_preview"));
});

test("a double click opens one preview; a later page that fails says why and the status names the page on screen", async (t) => {
  // The native side's rule: one preview, and a chunk of any other render is refused.
  let current = 0;
  let prepared = 0;
  const page = await startedPage({
    author_comic_summaries: () => [{ comicId: STORY_ID, title: "Northbound", summary: "", chapters: [{ chapterId: CHAPTER_ID, title: "A", rail: "free" }] }],
    prepare_author_chapter_preview: () => new Promise((resolve) => setTimeout(() => {
      prepared += 1;
      current = prepared;
      resolve({ title: "A", mediaType: "image/avif", renderId: current, pageCount: 3, offline: true });
    }, 20)),
    load_author_preview_page_chunk: (args) => {
      if (args.renderId !== current) throw "This Author preview session has expired.";
      if (args.pageIndex === 1) throw "The requested Author page does not exist.";
      return { dataBase64: "AAAA", nextOffset: args.offset + 3, complete: true };
    },
    stop_author_chapter_preview: () => ((current = 0), null),
  }, BLOB_URLS);
  t.after(page.close);
  page.$("#author-story-list .story-row").click();
  await settle();
  const row = page.$("#author-comic-chapter-list .chapter-main");
  row.click();
  row.click();
  await until(() => page.byId("author-preview-status").textContent === "A · page 1 of 3", "the first page", 3000);
  await settle(20);
  assert.equal(page.bridge.callsOf("prepare_author_chapter_preview").length, 1, "one preview is prepared");
  assert.equal(page.byId("author-preview-panel").hasAttribute("open"), true);
  assert.equal(page.byId("author-service-output").textContent, "");
  assert.equal(page.byId("author-preview-image").hasAttribute("src"), true);

  page.byId("author-preview-next").click();
  await until(() => page.byId("toast").classList.contains("visible"), "the failure's toast");
  assert.deepEqual([page.byId("toast").textContent, page.byId("toast").classList.contains("error")],
    ["The requested Author page does not exist.", true]);
  assert.equal(page.byId("author-preview-status").textContent, "A · page 1 of 3");
  assert.deepEqual([page.byId("author-preview-previous").disabled, page.byId("author-preview-next").disabled], [true, false]);
});
