// Drafts and story metadata: the save queue, the merged draft list and chapter numbering,
// leaving a chapter, and a story edit.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle, plain } = require("./support/page");
const { startedPage, stagingHandlers, setFiles } = require("./support/author_page");

const STORY_ID = "c".repeat(64);

test("the save queue runs saves in order, and a failed save does not block the next", async (t) => {
  const side = stagingHandlers({ failSaves: 1 });
  const page = await startedPage(side.handlers);
  t.after(page.close);
  page.byId("chapter-title").value = "First";
  const first = page.run("queueAuthorDraftSave({ propagate: true })");
  page.byId("chapter-title").value = "Second";
  const second = page.run("queueAuthorDraftSave()");
  await assert.rejects(first, (error) => error === "Publisher drafts exceed the 1 GiB backup storage limit.");
  await second;
  assert.deepEqual(side.calls.saves.map((draft) => draft.chapterTitle), ["Second", "Second"], "each save reads the fields when it runs");
  assert.equal(side.calls.saves[0].id, side.calls.saves[1].id);
  const stored = JSON.parse(page.window.localStorage.getItem("ruded-author-drafts-v1"));
  assert.equal(stored.length, 1, "only the successful save is stored locally");
  assert.deepEqual(Object.keys(stored[0]), ["id", "comicId", "comicTitle", "comicSummary", "contentLanguage", "publisherIsAuthor",
    "authorName", "chapterTitle", "chapterNumber", "accessRail", "amountMinor", "stagedPages", "pageCount", "updatedAt"]);
  // Only a story title saves nothing.
  page.run(`activeDraftId = ""; activeChapterNumber = 0;`);
  page.byId("chapter-title").value = "";
  const count = side.calls.saves.length;
  await page.run("queueAuthorDraftSave()");
  assert.equal(side.calls.saves.length, count);
});

test("the merged draft list and chapter numbering", async (t) => {
  const native = [{ id: "n1", comicId: STORY_ID, comicTitle: "Northbound", chapterNumber: 5 }];
  const page = await startedPage({
    author_drafts: () => native,
    author_comic_summaries: () => [{ comicId: STORY_ID, title: "Northbound", chapters: [{}, {}, {}] }],
  });
  t.after(page.close);
  const merge = (stored) => {
    page.window.localStorage.setItem("ruded-author-drafts-v1", stored);
    return plain(page.run("loadAuthorDrafts().map((draft) => draft.id)"));
  };
  const cases = [
    [JSON.stringify([{ id: "n1" }, { id: "l1" }, { id: "" }, { comicTitle: "x" }, null, "text", { id: 7 }, { id: "l2" }]), ["n1", "l1", "l2"]],
    [JSON.stringify({ id: "l1" }), ["n1"]],
    ["{not json", ["n1"]],
  ];
  for (const [stored, ids] of cases) assert.deepEqual(merge(stored), ids, stored);
  page.window.localStorage.removeItem("ruded-author-drafts-v1");

  const numbering = [
    [STORY_ID, "Northbound", 6, "three published and a draft numbered 5"],
    ["", "Northbound", 6, "the title finds the published story and its draft"],
    ["", "Elsewhere", 1, "nothing published and no draft"],
    ["e".repeat(64), "Northbound", 4, "the title finds the published story; the drafts of another identifier do not count"],
    ["e".repeat(64), "Elsewhere", 1, "another story's drafts do not count"],
  ];
  for (const [id, title, expected, name] of numbering) {
    page.byId("comic-title").value = title;
    page.run(`selectedComicId = ${JSON.stringify(id)};`);
    assert.equal(page.run("nextDraftChapterNumber()"), expected, name);
  }
});

test("leaving a chapter: a titled new chapter asks first and its draft goes; a resumed draft stays", async (t) => {
  const side = stagingHandlers();
  const page = await startedPage(side.handlers);
  t.after(page.close);
  const questions = [];
  let answer = false;
  page.window.confirm = (text) => (questions.push(text), answer);
  await page.run("beginNewStory()");
  page.byId("comic-title").value = "Only a story title";
  await page.run("leaveChapter()");
  assert.deepEqual(questions, [], "nothing to discard");
  await page.run("beginNewChapter()");
  page.byId("chapter-title").value = "Draft me";
  await page.run("queueAuthorDraftSave()");
  const id = page.run("activeDraftId");
  await page.run("leaveChapter()");
  assert.deepEqual(questions, ["Discard this unfinished chapter and return to the dashboard?"]);
  assert.equal(page.byId("author-publishing").hidden, false, "refused: the chapter stays");
  answer = true;
  await page.run("leaveChapter()");
  assert.equal(page.byId("author-dashboard").hidden, false);
  assert.ok(page.bridge.callsOf("delete_author_draft").some((call) => call.args.draftId === id));
  assert.equal(page.run("loadAuthorDrafts().length"), 0);

  page.window.__draft = { id: "kept", comicId: "", comicTitle: "Story", chapterTitle: "Kept", chapterNumber: 2, stagedPages: ["t1"], pageCount: 1, accessRail: "free" };
  page.run(`nativeAuthorDrafts = [window.__draft]; resumeDraft(window.__draft, null);`);
  assert.deepEqual([page.byId("chapter-title").value, page.run("activeChapterNumber"), page.byId("author-payment-rail").value], ["Kept", 2, "free"]);
  questions.length = 0;
  await page.run("leaveChapter()");
  assert.deepEqual(questions, []);
  assert.equal(page.run("loadAuthorDrafts().length"), 1);
});

test("a story edit saves the trimmed title, and refuses 513 bytes before any command", async (t) => {
  const summaries = [{ comicId: STORY_ID, title: "Northbound", summary: "S", contentLanguage: "ja", publisherIsAuthor: false, authorName: "Ana", chapters: [] }];
  const page = await startedPage({
    author_comic_summaries: () => summaries,
    update_author_story: (args) => {
      summaries[0] = { ...summaries[0], title: args.comicTitle };
      return null;
    },
  }, { before: (window) => (window.TextEncoder = TextEncoder) });
  t.after(page.close);
  page.$("#author-story-list .story-row").click();
  await settle();
  page.byId("comic-menu-edit").click();
  assert.deepEqual([page.byId("edit-story-title").value, page.byId("edit-story-language").value, page.byId("edit-publisher-is-author").checked,
    page.byId("edit-story-author-field").hidden, page.byId("edit-story-author-name").required], ["Northbound", "ja", false, false, true]);
  const submit = () => page.byId("edit-story-panel").dispatchEvent(new page.window.Event("submit", { cancelable: true }));
  page.byId("edit-story-title").value = "€".repeat(171);
  submit();
  await settle();
  assert.equal(page.byId("edit-story-output").textContent, "Error: The story title cannot exceed 512 bytes.");
  assert.equal(page.bridge.callsOf("update_author_story").length, 0);
  page.byId("edit-story-title").value = "  Southbound  ";
  submit();
  await until(() => page.byId("comic-detail-title").textContent === "Southbound", "the new title");
  assert.deepEqual(page.bridge.callsOf("update_author_story")[0].args, {
    storyId: STORY_ID, comicTitle: "Southbound", comicSummary: "S", contentLanguage: "ja", publisherIsAuthor: false, authorName: "Ana" });
  assert.equal(page.byId("edit-story-panel").hidden, true);
  assert.equal(JSON.parse(page.window.localStorage.getItem("ruded-author-profile-v1")).comicTitle, "Southbound");
});

test("a chapter discarded while its save is still on its way stays discarded, also after a restart", async (t) => {
  const held = [];
  const handlers = { save_author_draft: () => new Promise((resolve) => held.push(() => resolve(null))) };
  const page = await startedPage(handlers);
  t.after(page.close);
  page.window.confirm = () => true;
  await page.run("beginNewStory()");
  page.byId("comic-title").value = "Northbound";
  page.byId("chapter-title").value = "Discard me";
  page.byId("chapter-title").dispatchEvent(new page.window.Event("input"));
  await until(() => held.length === 1, "the save on its way");
  const id = page.run("activeDraftId");
  const leaving = page.run("leaveChapter()");
  held[0]();
  await leaving;
  await page.run("draftSaveQueue");
  const stored = page.window.localStorage.getItem("ruded-author-drafts-v1");
  assert.deepEqual(JSON.parse(stored || "[]").map((draft) => draft.id), [], "the local list does not keep it");
  assert.deepEqual(page.bridge.callsOf("delete_author_draft").map((call) => call.args.draftId), [id]);
  assert.equal(page.run("loadAuthorDrafts().length"), 0);

  // The next start: the native side has no draft, the page's storage is as it was left.
  const again = await startedPage({}, { storage: { "ruded-author-drafts-v1": stored || "[]" } });
  t.after(again.close);
  await until(() => again.$("#author-story-list .story-empty"), "the story list");
  assert.equal(again.$("#author-story-list .story-row"), null, "no story made of the discarded draft");
});

test("a draft counts the pages it holds: none while they stage or when staging fails, then the staged ones", async (t) => {
  let releaseStaging;
  let refuse = false;
  const side = stagingHandlers();
  const stage = side.handlers.stage_chapter_page;
  // The first page of each pick waits for the test; a refused page is refused then.
  let held = 0;
  side.handlers.stage_chapter_page = (args) =>
    new Promise((resolve, reject) => {
      const answer = () => (refuse ? reject("image dimensions: unsupported format") : resolve(stage(args)));
      if (held > 0) return answer();
      held += 1;
      releaseStaging = answer;
    });
  const page = await startedPage(side.handlers);
  t.after(page.close);
  await page.run("beginNewStory()");
  setFiles(page, [["page1.png", 10], ["page2.png", 10]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  page.byId("chapter-title").value = "Counted";
  page.byId("chapter-title").dispatchEvent(new page.window.Event("input"));
  await until(() => side.calls.saves.length === 1 && releaseStaging, "a save while the first page stages");
  assert.deepEqual([side.calls.saves[0].pageCount, side.calls.saves[0].stagedPages], [0, []], "picked is not held");
  releaseStaging();
  await until(() => side.calls.saves.some((draft) => draft.stagedPages.length === 2), "the save after staging", 3000);
  await page.run("nativePageFilesReady");
  const staged = side.calls.saves.at(-1);
  assert.deepEqual([staged.pageCount, staged.stagedPages.length], [2, 2]);
  assert.equal(page.byId("file-count").textContent, "2 pages selected in saved draft order");

  // A new pick that the converter refuses: the draft keeps the two pages it holds.
  refuse = true;
  releaseStaging = null;
  held = 0;
  setFiles(page, [["bad.png", 10]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  page.byId("chapter-title").value = "Counted again";
  page.byId("chapter-title").dispatchEvent(new page.window.Event("input"));
  await until(() => releaseStaging, "the refused page staging");
  releaseStaging();
  await page.run("nativePageFilesReady");
  await page.run("draftSaveQueue");
  const last = side.calls.saves.at(-1);
  assert.deepEqual([last.chapterTitle, last.pageCount, last.stagedPages.length], ["Counted again", 2, 2]);
});
