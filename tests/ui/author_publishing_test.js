// Access and publishing: prices in minor units, the access choice, and the publish action.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { plain } = require("./support/page");
const { SEI, BASE, startedPage, attempt, setFiles, stagingHandlers, STATUS } = require("./support/author_page");

const STORY_ID = "c".repeat(64);
const CHAPTER_ID = "d".repeat(64);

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

test("publishing stages the picked pages with progress, sends the 14 arguments and takes the wizard to sharing", async (t) => {
  const side = stagingHandlers();
  const labels = [];
  let chapters = 0;
  const page = await startedPage({
    ...side.handlers,
    stage_chapter_page_chunk: (args, bytes) => (labels.push(page.byId("publish-chapter").textContent), side.handlers.stage_chapter_page_chunk(args, bytes)),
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
  // The sentence is on the step that is shown now; step 3's output holds nothing.
  const published = page.byId("published-output");
  assert.equal(published.textContent, "Published 1 page to your catalog. Start publisher sharing when you are ready.");
  assert.equal(published.closest(".flow-step"), page.$(".flow-step.current"));
  assert.ok(published.classList.contains("visible") && !published.classList.contains("error"));
  assert.equal(page.byId("publish-output").classList.contains("visible"), false);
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
  assert.equal(page.byId("published-output").textContent, "Published 1 page to your catalog. Your existing sharing session is being updated.");
});

test("the share step's sentences follow each publication: the pages published and the chapters shared", async (t) => {
  const summary = (count) => ({ publisherId: "a".repeat(64), paymentWalletAddress: `0x${"b".repeat(40)}`, publisherLink: `ruded://${"a".repeat(64)}@x.onion`,
    chapterLinks: [], onionAddress: "x.onion", chapterCount: count });
  let chapters = 1;
  let sharing = null;
  const page = await startedPage({
    app_status: () => ({ ...STATUS, sharing: sharing && { ...sharing, service: summary(chapters) } }),
    author_chapter_count: () => chapters,
    start_author_service: () => {
      sharing = { state: "connecting", startedAt: Math.floor(Date.now() / 1000), discovery: "disabled" };
      return summary(chapters);
    },
    generate_publisher_qr: () => [137, 80, 78, 71],
    publish_chapter: (args) => ((chapters += 1), { chapterId: CHAPTER_ID, comicId: STORY_ID, pageCount: args.stagedPages.length, giftAvailable: true }),
  });
  t.after(page.close);
  page.byId("comic-title").value = "Northbound";
  page.byId("author-payment-rail").value = "free";
  page.run("chapterPublished = true; showAuthorPublishing(3);");
  await page.run("startSharing()");
  const output = page.byId("author-service-output");
  assert.equal(output.textContent,
    "Publisher link created for 1 chapter. Connecting and updating Discover in the background. The link may not be reachable yet.");

  await page.run("beginNewChapter()");
  page.run('draftPageTokens = ["t1", "t2"]; draftPagesStaged = true; showAuthorPublishing(2);');
  await page.run("publishChapter()");
  assert.equal(page.run("currentAuthorStep"), 3);
  assert.equal(page.byId("published-output").textContent, "Published 2 pages to your catalog. Your existing sharing session is being updated.");
  assert.equal(output.textContent,
    "Publisher link created for 2 chapters. Connecting and updating Discover in the background. The link may not be reachable yet.");
  // A new chapter's share step does not keep the sentence of the one before.
  await page.run("beginNewChapter()");
  assert.equal(page.byId("published-output").classList.contains("visible"), false);
});
