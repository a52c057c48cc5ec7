// The comics view: story entries of published stories and drafts, and a story's chapter list.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { settle, plain } = require("./support/page");
const { BASE, startedPage, STATUS } = require("./support/author_page");

const STORY_ID = "c".repeat(64);

test("story entries join the published stories and the drafts", async (t) => {
  const summaries = [
    { comicId: STORY_ID, title: "Northbound", summary: "", contentLanguage: "en", publisherIsAuthor: true, authorName: null, chapters: [{}] },
  ];
  const drafts = [
    { id: "1", comicId: STORY_ID, comicTitle: "Renamed" },
    { id: "2", comicId: "", comicTitle: "Northbound" },
    { id: "3", comicId: "", comicTitle: "Solo", publisherIsAuthor: false, authorName: "Ana" },
    { id: "4", comicId: "", comicTitle: "Solo" },
    { id: "5", comicId: "f".repeat(64), comicTitle: "" },
  ];
  const page = await startedPage({ author_comic_summaries: () => summaries, author_drafts: () => drafts });
  t.after(page.close);
  const entries = plain(page.run("storyEntries()"));
  assert.deepEqual(entries.map((entry) => [entry.title, entry.comicTitle, entry.draftCount, entry.publisherIsAuthor]), [
    ["Northbound", "Northbound", 2, true],
    ["Solo", "Solo", 2, false],
    ["Untitled story", "", 1, true],
  ]);
  const rows = Array.from(page.document.querySelectorAll("#author-story-list .story-row"), (row) =>
    [row.getAttribute("aria-label"), row.querySelector(".row-copy").textContent]);
  assert.deepEqual(rows, [
    ["Open Northbound", "Northbound1 chapter · 2 drafts"],
    ["Open Solo", "Solo0 chapters · 2 drafts"],
    ["Open Untitled story", "Untitled story0 chapters · 1 draft"],
  ]);
});

test("the chapter list: newest first, searched by number and title without accents, with its price line", async (t) => {
  const token = BASE.tokenAddress;
  const chapters = [
    { chapterId: "1".repeat(64), title: "Arrival", rail: "free", paymentAsset: "", amountMinor: "0" },
    { chapterId: "2".repeat(64), title: "Café", rail: "evm-erc20", paymentAsset: token.toLowerCase(), amountMinor: "1500000" },
    { chapterId: "3".repeat(64), title: "  ", rail: "evm-erc20", paymentAsset: "0x" + "9".repeat(40), amountMinor: "2000000" },
  ];
  const page = await startedPage({
    app_status: () => ({ ...STATUS, paymentConfig: { ...BASE, tokenSymbol: "USDT" } }),
    author_comic_summaries: () => [{ comicId: STORY_ID, title: "Northbound", summary: "", chapters }],
  });
  t.after(page.close);
  page.$("#author-story-list .story-row").click();
  await settle();
  const rows = () => Array.from(page.document.querySelectorAll("#author-comic-chapter-list > *"), (row) =>
    row.classList.contains("chapter-row") ? `${row.querySelector(".chapter-num").textContent} ${row.querySelector(".row-copy").textContent}` : row.textContent);
  assert.equal(page.byId("author-comic-detail").hidden, false);
  assert.deepEqual(rows(), ["03 Chapter 3", "02 Café", "01 Arrival"].map((text, i) =>
    `${text}${["2.00 USDC · Published", "1.5 USDT · Published", "Free · Published"][i]}`));
  const search = [["2", ["02"]], ["cafe", ["02"]], ["CAFÉ", ["02"]], ["02", []], ["chapter 3", ["03"]], ["", ["03", "02", "01"]]];
  for (const [query, numbers] of search) {
    page.byId("chapter-search").value = query;
    page.byId("chapter-search").dispatchEvent(new page.window.Event("input"));
    const shown = rows();
    assert.deepEqual(shown[0] === "No chapters found." ? [] : shown.map((row) => row.slice(0, 2)), numbers, query);
  }
  page.byId("chapter-search").value = "zzz";
  page.byId("chapter-search").dispatchEvent(new page.window.Event("input"));
  assert.deepEqual(rows(), ["No chapters found."]);
  assert.equal(page.run(`normalizedSearch("Ça Va Éte")`), "ca va ete");
});

test("a story list that answers after a new story began leaves the new story's identifier, also under a taken title", async (t) => {
  const summaries = [{ comicId: STORY_ID, title: "Northbound", summary: "", contentLanguage: "en", publisherIsAuthor: true, chapters: [{}] }];
  const held = [];
  let hold = false;
  const page = await startedPage({
    author_comic_summaries: () => (hold ? new Promise((resolve) => held.push(() => resolve(summaries))) : summaries),
    author_chapter_count: () => 1,
  });
  t.after(page.close);
  hold = true;
  page.run("showAuthorDashboard()");
  await page.run("beginNewStory()");
  const id = page.run("selectedComicId");
  assert.match(id, /^[0-9a-f]{64}$/);
  assert.notEqual(id, STORY_ID);
  page.byId("comic-title").value = "Northbound";
  for (const release of held.splice(0)) release();
  await settle();
  assert.equal(page.run("selectedComicId"), id, "the late list does not take the new story's place");
  page.byId("chapter-title").value = "One";
  await page.run("queueAuthorDraftSave()");
  assert.equal(page.bridge.callsOf("save_author_draft").at(-1).args.draft.comicId, id);
});

test("a story shares only once it has a published chapter: both share controls follow the story on screen", async (t) => {
  const summaries = [{ comicId: STORY_ID, title: "Northbound", summary: "", contentLanguage: "en", publisherIsAuthor: true, chapters: [{ chapterId: "d".repeat(64) }] }];
  const drafts = [{ id: "1", comicId: "e".repeat(64), comicTitle: "Drafts only", chapterTitle: "One", stagedPages: [], pageCount: 0 }];
  const page = await startedPage({ author_comic_summaries: () => summaries, author_drafts: () => drafts, author_chapter_count: () => 1 });
  t.after(page.close);
  const controls = () => [page.byId("comic-menu-share").disabled, page.byId("comics-share").disabled];
  const open = async (label) => {
    page.byId("back-to-comics").click();
    Array.from(page.document.querySelectorAll("#author-story-list .story-row")).find((row) => row.getAttribute("aria-label") === label).click();
    await settle();
  };
  await open("Open Drafts only");
  assert.equal(page.byId("comic-detail-title").textContent, "Drafts only");
  assert.deepEqual(controls(), [true, true], "a story of drafts has nothing to share");
  page.byId("comic-menu-share").click();
  await settle();
  assert.equal(page.byId("author-dashboard").hidden, false, "the menu item does not lead to the share step");
  await open("Open Northbound");
  assert.deepEqual(controls(), [false, false]);
});
