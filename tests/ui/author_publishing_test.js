// The author page's chapter work: page limits and order, staging, drafts and their save queue,
// prices, the story list and chapter search, the gift sheet's copy and states, the preview.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle, plain, assertNoPageErrors } = require("./support/page");
const { BASE, STATUS, startedPage } = require("./support/author_page");

const MiB = 1024 * 1024;
const STORY_ID = "c".repeat(64);
const CHAPTER_ID = "d".repeat(64);

// Runs `source` in the page with `window.__input` set; answers the value, or the error's text.
function attempt(page, source, input) {
  page.window.__input = input;
  return page.run(`(() => { try { return ${source}; } catch (error) { return String(error); } })()`);
}

// jsdom has no object addresses for blobs; the page's thumbnails and preview get numbered ones.
const BLOB_URLS = {
  before(window) {
    let next = 0;
    window.__blobs = new Map();
    window.URL.createObjectURL = (blob) => {
      const url = `blob:https://app.localhost/${(next += 1)}`;
      window.__blobs.set(url, blob);
      return url;
    };
    window.URL.revokeObjectURL = (url) => window.__blobs.delete(url);
  },
};

function setFiles(page, files) {
  const list = files.map(([name, size]) => {
    const file = new page.window.File([new Uint8Array(size)], name);
    return file;
  });
  Object.defineProperty(page.byId("page-files"), "files", { value: list, configurable: true });
}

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
    [[], false, [], "PNG, JPEG, WebP, or AVIF · up to 500 pages"],
    [[["a.png", 1]], false, [], "1 page selected in filename order"],
    [[["a.png", 1], ["b.png", 1]], false, [], "2 pages selected in filename order"],
    [[["a.png", 1], ["b.png", 1]], true, ["t1"], "1 page selected in saved draft order"],
    [[], true, ["t1", "t2", "t3"], "3 pages selected in saved draft order"],
    [[["a.png", 1]], true, [], "PNG, JPEG, WebP, or AVIF · up to 500 pages"],
  ];
  for (const [files, staged, tokens, expected] of cases) {
    setFiles(page, files);
    page.window.__input = tokens;
    page.run(`draftPagesStaged = ${staged}; draftPageTokens = window.__input.slice(); updatePageCountLabel();`);
    assert.equal(label(), expected, JSON.stringify([files, staged, tokens]));
  }
});

// A bridge side of staging: every upload and the staged pages that exist.
function stagingHandlers(options = {}) {
  const uploads = new Map();
  const staged = new Map();
  const calls = { discardedImports: [], discardedPages: [], saves: [] };
  let next = 0;
  let failSaves = options.failSaves || 0;
  return {
    calls,
    staged,
    handlers: {
      begin_chapter_page_import: () => {
        const token = `import-${(next += 1)}`;
        uploads.set(token, []);
        return token;
      },
      stage_chapter_page_chunk: ({ importToken, chunkBase64 }) => {
        uploads.get(importToken).push(Buffer.from(chunkBase64, "base64").length);
        return uploads.get(importToken).reduce((a, b) => a + b, 0);
      },
      stage_chapter_page: ({ importToken }) => {
        if (options.refuse && options.refuse(uploads.get(importToken))) throw "The page image could not be decoded.";
        const token = `staged-${importToken}`;
        staged.set(token, uploads.get(importToken));
        return token;
      },
      discard_chapter_page_import: ({ importToken }) => calls.discardedImports.push(importToken) && null,
      discard_staged_chapter_pages: ({ stagedPages }) => calls.discardedPages.push(...stagedPages) && null,
      load_staged_chapter_page_chunk: ({ offset }) => ({ dataBase64: Buffer.from("avif").toString("base64"), nextOffset: offset + 4, complete: true }),
      save_author_draft: ({ draft }) => {
        calls.saves.push(draft);
        if (failSaves > 0) {
          failSaves -= 1;
          throw "Publisher drafts exceed the 1 GiB backup storage limit.";
        }
        return null;
      },
    },
  };
}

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

test("a staging that fails part way leaves nothing behind and shows the converter's text", async (t) => {
  const side = stagingHandlers({ refuse: (chunks) => chunks[0] === 3 });
  const page = await startedPage(side.handlers);
  t.after(page.close);
  setFiles(page, [["a.png", 1], ["b.png", 2], ["c.png", 3]]);
  page.byId("page-files").dispatchEvent(new page.window.Event("change"));
  await page.run("nativePageFilesReady");
  assert.deepEqual(side.calls.discardedImports, ["import-3"]);
  assert.deepEqual(side.calls.discardedPages, ["staged-import-1", "staged-import-2"]);
  assert.deepEqual(plain(page.run("draftPageTokens")), []);
  assert.equal(page.byId("toast").textContent, "The page image could not be decoded.");
  assert.ok(page.byId("toast").classList.contains("error"));
});

test("the next page is read while one is staged, its chunks still cross one at a time, and its failed read discards", async (t) => {
  const side = stagingHandlers();
  const events = [];
  let inFlight = 0;
  let most = 0;
  const page = await startedPage({
    ...side.handlers,
    stage_chapter_page_chunk: async (args) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      events.push(`chunk ${args.importToken}`);
      await new Promise((resolve) => setTimeout(resolve, 5));
      inFlight -= 1;
      return side.handlers.stage_chapter_page_chunk(args);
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
  assert.equal(page.byId("file-count").textContent, "PNG, JPEG, WebP, or AVIF · up to 500 pages");
  assert.deepEqual(side.calls.saves.at(-1).stagedPages, [], "the draft no longer names the removed pages");
  assert.equal(side.calls.saves.at(-1).pageCount, 0);
});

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

test("prices convert to minor units and back", async (t) => {
  const page = await startedPage({ app_status: () => ({ ...STATUS, paymentConfig: BASE }) });
  t.after(page.close);
  const toMinor = (value) => attempt(page, "priceToMinorUnits(window.__input)", value);
  const usdc = [
    ["1", "1000000"],
    ["1.", "1000000"],
    [" 2.5 ", "2500000"],
    ["0.000001", "1"],
    ["0.0000001", "Error: Enter a USDC amount with no more than 6 decimal places."],
    ["0", "Error: Enter a USDC amount above zero."],
    ["0.000", "Error: Enter a USDC amount above zero."],
    ["", "Error: Enter a USDC amount with no more than 6 decimal places."],
    ["abc", "Error: Enter a USDC amount with no more than 6 decimal places."],
    ["123456789012345678901234567890", "123456789012345678901234567890000000"],
  ];
  for (const [value, expected] of usdc) assert.equal(toMinor(value), expected, JSON.stringify(value));
  const toPrice = (amount, decimals) => attempt(page, `minorUnitsToPrice(window.__input, ${decimals})`, amount);
  const prices = [["1500000", 6, "1.5"], ["2000000", 6, "2.00"], ["", 6, "0.00"], ["1.5", 6, "1.00"], ["1", 18, "0.000000000000000001"]];
  for (const [amount, decimals, expected] of prices) assert.equal(toPrice(amount, decimals), expected, `${amount}/${decimals}`);

  page.run(`RudedUI.applyPaymentConfig({ ...RudedUI.paymentConfig(), assetDecimals: 18, tokenSymbol: "WETH" })`);
  assert.equal(toMinor("0.000000000000000001"), "1");
  assert.equal(toMinor("0.0000000000000000001"), "Error: Enter a WETH amount with no more than 18 decimal places.");
});

test("access choice: the draft's terms, the payment input and an unavailable paid rail", async (t) => {
  const page = await startedPage({ app_status: () => ({ ...STATUS, paymentConfig: BASE }) });
  t.after(page.close);
  const rail = page.byId("author-payment-rail");
  const price = page.byId("payment-price");
  const terms = [
    ["free", "1.00", { accessRail: "free", amountMinor: "" }],
    ["test", "1.00", { accessRail: "test", amountMinor: "" }],
    ["evm-erc20", "2.5", { accessRail: "paid", amountMinor: "2500000" }],
    ["evm-erc20", "2.5555555", { accessRail: "paid", amountMinor: "" }],
  ];
  for (const [value, typed, expected] of terms) {
    rail.value = value;
    price.value = typed;
    assert.deepEqual(plain(page.run("draftAccessTerms()")), expected, `${value} ${typed}`);
  }
  rail.value = "evm-erc20";
  price.value = "3";
  assert.deepEqual(plain(page.run("paymentInput()")), {
    rail: "evm-erc20", rpcUrl: BASE.rpcUrl, chainId: BASE.chainId, tokenAddress: BASE.tokenAddress, amountMinor: "3000000",
    confirmations: BASE.confirmations, accessProducts: [], bundleAmountMinor: "", subscriptionAmountMinor: "", subscriptionDurationSecs: "",
  });
  assert.deepEqual(plain(await page.run("comicServicePaymentInput()")).comicOffers, []);
  page.$('input[name="author-payment-rail-choice"][value="free"]').click();
  assert.equal(rail.value, "free");
  assert.equal(page.$(".paid-access-fields").hidden, true);
  assert.equal(page.byId("payment-rpc-url").disabled, true);

  page.run(`RudedUI.applyPaymentConfig({ ...RudedUI.paymentConfig(), tokenAddress: "sEi" })`);
  rail.value = "evm-erc20";
  page.run("syncPaymentFields()");
  const paid = page.$('input[name="author-payment-rail-choice"][value="paid"]');
  assert.deepEqual([rail.value, paid.disabled, paid.checked, paid.closest("label").querySelector("span").textContent],
    ["free", true, false, "Native-SEI paid access is not available yet."]);
});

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

test("gift copy: the locale chosen from the preferred language, the English plurals", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const locales = [["zh-TW", "zh-Hans"], ["zh-Hans-CN", "zh-Hans"], ["vi-VN", "vi"], ["ja-JP", "ja"], ["KO", "ko"], ["pt-BR", "en"], ["", "en"], [undefined, "en"]];
  for (const [language, expected] of locales) assert.equal(attempt(page, "giftLocale(window.__input)", language), expected, String(language));
  for (const locale of ["en", "vi", "zh-Hans", "ja", "ko"]) {
    assert.equal(page.run(`Object.keys(AUTHOR_GIFT_COPY[${JSON.stringify(locale)}]).length`), 21, locale);
  }
  const english = [
    ["confirm(1)", "Confirm 1 more gift"],
    ["confirm(5)", "Confirm 5 more gifts"],
    ["retry(1)", "Retry 1 more gift"],
    ["summary(1, 6)", "Confirm 1 more gift. Cumulative total: 6."],
    ["summary(5, 10)", "Confirm 5 more gifts. Cumulative total: 10."],
    ["confirmed(1)", "Gift commitment confirmed for a cumulative total of 1 Reader."],
    ["confirmed(20)", "Gift commitment confirmed for a cumulative total of 20 Readers."],
  ];
  for (const [call, expected] of english) assert.equal(page.run(`AUTHOR_GIFT_COPY.en.${call}`), expected);
  assert.equal(page.run(`AUTHOR_GIFT_COPY.ko.summary(5, 10)`), "5명 추가 확인. 누적 인원: 10명.");
});

test("gift sheet states: enabled totals, the paragraph, the confirm button and the notice", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const render = (state) => {
    page.window.__state = state;
    page.run("renderGiftChapter(window.__state)");
    const output = page.byId("gift-chapter-output");
    return {
      totals: Array.from(page.document.querySelectorAll('input[name="gift-total"]'), (input) =>
        `${input.value}${input.checked ? "*" : ""}${input.disabled ? "-" : ""}`).join(" "),
      copy: page.byId("gift-chapter-copy").textContent,
      button: `${page.byId("confirm-gift-chapter").textContent}${page.byId("confirm-gift-chapter").disabled ? "-" : ""}`,
      output: output.classList.contains("visible") ? `${output.textContent}${output.classList.contains("error") ? "!" : ""}` : "",
    };
  };
  const cases = [
    [{ selectedTotal: 5, confirmedTotal: 0, committedRecipients: 0, status: "ready" },
      { totals: "5* 10 20", copy: "Confirm 5 more gifts. Cumulative total: 5.", button: "Confirm 5 more gifts", output: "" }],
    [{ selectedTotal: 10, confirmedTotal: 5, committedRecipients: 5, status: "ready" },
      { totals: "5 10* 20", copy: "Confirm 5 more gifts. Cumulative total: 10.", button: "Confirm 5 more gifts", output: "" }],
    [{ selectedTotal: 5, confirmedTotal: 5, committedRecipients: 5, status: "ready" },
      { totals: "5* 10 20", copy: "Already confirmed. Choose a larger total to add more Readers.", button: "Already confirmed-", output: "" }],
    [{ selectedTotal: 10, confirmedTotal: 5, committedRecipients: 5, status: "pending" },
      { totals: "5- 10* 20-", copy: "Confirm 5 more gifts. Cumulative total: 10.", button: "Confirm 5 more gifts", output: "Gift update is still being saved." }],
    [{ selectedTotal: 20, confirmedTotal: 5, committedRecipients: 5, status: "retryable" },
      { totals: "5- 10- 20*", copy: "Confirm 15 more gifts. Cumulative total: 20.", button: "Retry 15 more gifts",
        output: "The previous gift update can be retried. Nothing was counted twice.!" }],
    [{ selectedTotal: 20, confirmedTotal: 20, committedRecipients: 20, status: "completed" },
      { totals: "5- 10- 20*", copy: "Already confirmed. Choose a larger total to add more Readers.", button: "Already confirmed-", output: "" }],
  ];
  for (const [state, expected] of cases) assert.deepEqual(render(state), expected, JSON.stringify(state));
  // Choosing the confirmed total of the second case.
  render({ selectedTotal: 10, confirmedTotal: 5, committedRecipients: 5, status: "ready" });
  page.$('input[name="gift-total"][value="5"]').click();
  assert.equal(page.byId("confirm-gift-chapter").disabled, true);
  assert.equal(page.byId("gift-chapter-copy").textContent, "Already confirmed. Choose a larger total to add more Readers.");
});

test("a gift sheet that fails to open from a chapter row says so in a toast; a confirmation that fails shows the fresh state", async (t) => {
  let state = null;
  const page = await startedPage({
    author_comic_summaries: () => [{ comicId: STORY_ID, title: "Northbound", summary: "", chapters: [{ chapterId: CHAPTER_ID, title: "A", rail: "free" }] }],
    author_gift_state: () => state,
    prepare_author_gift: () => {
      throw "The gift ledger is unavailable.";
    },
    confirm_author_gift: () => {
      state = { intentId: "i", selectedTotal: 5, confirmedTotal: 0, committedRecipients: 0, status: "retryable" };
      throw "The gift confirmation could not complete.";
    },
  });
  t.after(page.close);
  page.$("#author-story-list .story-row").click();
  await settle();
  const gift = page.$("#author-comic-chapter-list [data-gift-copy=entry]");
  gift.click();
  await until(() => page.byId("toast").textContent !== "", "the toast");
  assert.equal(page.byId("toast").textContent, "The gift ledger is unavailable.");
  assert.equal(page.byId("gift-chapter-sheet").hidden, true);
  assert.deepEqual([gift.textContent, gift.disabled], ["Gift chapter", false]);

  state = { intentId: "i", selectedTotal: 5, confirmedTotal: 0, committedRecipients: 0, status: "ready" };
  gift.click();
  await until(() => !page.byId("gift-chapter-sheet").hidden, "the sheet");
  page.byId("confirm-gift-chapter").click();
  await until(() => page.byId("gift-chapter-output").textContent === "The gift confirmation could not complete.", "the error");
  assert.deepEqual([page.byId("confirm-gift-chapter").textContent, page.byId("confirm-gift-chapter").disabled], ["Retry 5 more gifts", false]);
  page.byId("cancel-gift-chapter").click();
  assert.equal(page.byId("gift-chapter-sheet").hidden, true);
  assert.equal(page.run("activeGiftState"), null);
});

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

test("publishing stages the picked pages with progress, sends the 14 arguments and takes the wizard to sharing", async (t) => {
  const side = stagingHandlers();
  const labels = [];
  let chapters = 0;
  const page = await startedPage({
    ...side.handlers,
    stage_chapter_page_chunk: (args) => (labels.push(page.byId("publish-chapter").textContent), side.handlers.stage_chapter_page_chunk(args)),
    stage_chapter_page: (args) => (labels.push(page.byId("publish-chapter").textContent), side.handlers.stage_chapter_page(args)),
    publish_chapter: (args) => {
      chapters += 1;
      return { chapterId: CHAPTER_ID, comicId: STORY_ID, manifestHash: "m", comicManifestHash: "c", pageCount: args.stagedPages.length,
        encryptedVariants: 1, giftAvailable: true };
    },
    author_chapter_count: () => chapters,
    author_comic_summaries: () => (chapters > 0 ? [{ comicId: STORY_ID, title: "Northbound", summary: "", chapters: [{ chapterId: CHAPTER_ID }] }] : []),
  });
  t.after(page.close);
  page.byId("publisher-display-name").value = " Ink Harbor ";
  page.byId("comic-title").value = " Northbound ";
  page.byId("chapter-title").value = "";
  page.byId("author-payment-rail").value = "free";
  // Picked without the change event, so nothing was staged in the background.
  setFiles(page, [["b.png", 1]]);
  page.run("showAuthorPublishing(2)");
  await page.run("publishChapter()");
  assert.deepEqual(labels, ["Reading page 1 of 1…", "Processing page 1 of 1…"]);
  const [call] = page.bridge.callsOf("publish_chapter");
  assert.deepEqual(Object.keys(call.args), ["storyId", "comicTitle", "comicSummary", "contentLanguage", "publisherIsAuthor", "authorName",
    "chapterTitle", "chapterNumber", "stagedPages", "hostedStorageUrl", "hostedStorageToken", "backupPresignUrl", "backupPresignToken", "payment"]);
  assert.deepEqual([call.args.comicTitle, call.args.chapterTitle, call.args.chapterNumber, call.args.stagedPages, call.args.payment.rail],
    [" Northbound ", "", 1, ["staged-import-1"], "free"]);
  assert.equal("comicOffers" in call.args.payment, false, "without sharing the plain form");
  assert.equal(page.byId("publish-output").textContent, "Published 1 page to your catalog. Start publisher sharing when you are ready.");
  assert.equal(page.byId("chapter-title").value, "Chapter 1");
  assert.deepEqual([page.byId("publish-chapter").textContent, page.byId("publish-chapter").disabled], ["Publish chapter", false]);
  assert.deepEqual(plain(page.run("[chapterPublished, selectedComicId, authorChapterCount, currentAuthorStep, draftPageTokens]")),
    [true, STORY_ID, 1, 3, []]);
  assert.equal(page.byId("published-gift-card").hidden, false);
  const profile = JSON.parse(page.window.localStorage.getItem("ruded-author-profile-v1"));
  assert.deepEqual([profile.publisherName, profile.comicTitle, profile.comicId], ["Ink Harbor", "Northbound", STORY_ID]);

  // The pages are gone with the publication; a further click is refused before any command.
  page.run("showAuthorPublishing(2)");
  setFiles(page, []);
  await page.run("publishChapter()");
  assert.deepEqual([page.byId("publish-output").textContent, page.byId("publish-output").classList.contains("error")],
    ["Error: Choose at least one source page.", true]);
  assert.equal(page.bridge.callsOf("publish_chapter").length, 1);
});

test("publishing while sharing runs sends the payment the session was started with", async (t) => {
  const summary = { publisherId: "a".repeat(64), paymentWalletAddress: `0x${"b".repeat(40)}`, publisherLink: `ruded://${"a".repeat(64)}@x.onion`,
    chapterLinks: [], onionAddress: "x.onion", chapterCount: 1 };
  let sharing = null;
  const page = await startedPage({
    app_status: () => ({ ...STATUS, paymentConfig: BASE, sharing }),
    author_chapter_count: () => 1,
    start_author_service: () => {
      sharing = { state: "connecting", startedAt: Math.floor(Date.now() / 1000), discovery: "disabled", service: summary };
      return summary;
    },
    generate_publisher_qr: () => [137, 80, 78, 71],
    publish_chapter: (args) => ({ chapterId: CHAPTER_ID, comicId: STORY_ID, pageCount: args.stagedPages.length, giftAvailable: true }),
  });
  t.after(page.close);
  page.byId("author-payment-rail").value = "evm-erc20";
  page.byId("payment-price").value = "2.5";
  page.run("syncPaymentFields()");
  await page.run("startSharing()");
  assert.equal(page.run("serviceShared"), true);
  page.byId("comic-title").value = "Northbound";
  page.run('draftPageTokens = ["t1"]; draftPagesStaged = true; showAuthorPublishing(2);');
  await page.run("publishChapter()");
  const started = plain(page.bridge.callsOf("start_author_service")[0].args.payment);
  assert.deepEqual([started.rail, started.amountMinor, started.comicOffers], ["evm-erc20", "2500000", []]);
  assert.deepEqual(plain(page.bridge.callsOf("publish_chapter")[0].args.payment), started);
  assert.equal(page.byId("publish-output").textContent, "Published 1 page to your catalog. Your existing sharing session is being updated.");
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
