// The author page's shell: the gate, the wizard's steps and their leaving, the settings sheet's
// return, and updateAuthorFlow.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle } = require("./support/page");
const { SEI, authorHandlers, authorPage, startedPage, setFiles } = require("./support/author_page");

test("before onboarding completes only the onboarding panel and the toast are visible", async (t) => {
  const page = authorPage(authorHandlers());
  t.after(page.close);
  await until(() => page.byId("setup-unlock"));
  assert.ok(page.document.body.classList.contains("vault-gated"));
  for (const id of ["author-dashboard", "open-author-settings", "stop-sharing", "author-settings-panel"]) page.byId(id).hidden = false;
  for (const selector of ["#author-dashboard", "#author-settings-panel", "#open-author-settings", "#stop-sharing", ".sharing-strip", "#sharing-indicator", ".device-state"]) {
    assert.equal(page.shown(selector), false, `${selector} hidden while gated`);
  }
  assert.ok(page.shown("#vault-setup"));
  assert.ok(page.shown("#toast"));
  page.document.body.classList.remove("vault-gated");
  assert.ok(page.shown(".sharing-strip") && page.shown("#author-dashboard"));
});

test("the wizard's steps, labels, progress and back buttons", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const label = () => [page.byId("author-step-label").textContent, page.byId("author-step-name").textContent];
  const current = () => Array.from(page.document.querySelectorAll(".flow-step.current"), (step) => step.getAttribute("data-flow-step"));
  page.run("showAuthorPublishing(0)");
  assert.equal(page.byId("author-publishing").hidden, false);
  assert.equal(page.byId("author-dashboard").hidden, true);
  assert.deepEqual(label(), ["Step 1 of 4", "Add chapter"]);
  assert.deepEqual(current(), ["pages"]);
  assert.equal(page.byId("author-progress").style.width, "25%");
  const cases = [
    [-3, "pages", "Step 1 of 4", "Add chapter", "25%"],
    [1, "monetize", "Step 2 of 4", "Access", "50%"],
    [2, "publish", "Step 3 of 4", "Review & publish", "75%"],
    [9, "share", "Step 4 of 4", "Share", "100%"],
  ];
  for (const [index, key, step, name, width] of cases) {
    page.run(`showAuthorStep(${index})`);
    assert.deepEqual(current(), [key]);
    assert.deepEqual(label(), [step, name]);
    assert.equal(page.byId("author-progress").style.width, width);
  }
  assert.equal(page.scrolls.at(-1).top, 0);
  assert.equal(page.scrolls.at(-1).behavior, "smooth");
  page.run("showAuthorStep(2)");
  page.$('[data-flow-step="publish"] [data-author-back]').click();
  assert.equal(page.state("currentAuthorStep"), 1);
  page.byId("finish-author-publishing").click();
  assert.equal(page.byId("author-dashboard").hidden, false);
  assert.equal(page.state("currentAuthorView"), "comics");

  // Each display of a step or of the dashboard abandons a page selection in progress.
  const before = page.state("draftSaveGeneration");
  page.run("showAuthorStep(0)");
  page.run("showAuthorDashboard('earnings')");
  assert.equal(page.state("draftSaveGeneration"), before + 2);
  assert.ok(page.$('[data-author-view="earnings"]').classList.contains("active"));
  page.byId("open-author-wallet-activity").click();
  assert.equal(page.state("currentAuthorView"), "profile");
  assert.ok(page.$('[data-author-nav="profile"]').classList.contains("active"));
  assert.ok(!page.$('[data-author-nav="comics"]').classList.contains("active"));
});

test("the settings sheet returns to whatever it replaced", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const sheet = page.byId("author-settings-panel");
  page.run("showAuthorPublishing(2)");
  page.byId("open-author-settings").hidden = false;
  page.byId("open-author-settings").click();
  assert.equal(sheet.hidden, false);
  assert.equal(page.byId("author-publishing").hidden, true);
  assert.equal(page.byId("author-dashboard").hidden, true);
  assert.equal(page.byId("open-author-settings").hidden, true);
  assert.equal(page.state("authorSettingsReturn"), "publishing");
  page.byId("close-author-settings").click();
  assert.equal(sheet.hidden, true);
  assert.equal(page.byId("author-publishing").hidden, false);
  assert.equal(page.state("currentAuthorStep"), 2);
  assert.equal(page.byId("open-author-settings").hidden, false, "shown once a publisher exists");

  page.$('[data-author-nav="profile"]').click();
  page.byId("open-author-settings").click();
  assert.equal(page.state("authorSettingsReturn"), "dashboard");
  // A second opening while shown changes nothing.
  page.run("openAuthorSettings()");
  assert.equal(page.state("authorSettingsReturn"), "dashboard");
  page.byId("close-author-settings").click();
  assert.equal(page.byId("author-dashboard").hidden, false);
  assert.equal(page.state("currentAuthorView"), "profile");

  // The groups of the sheet, in order, all closed at load.
  const groups = Array.from(sheet.querySelectorAll(":scope > details"));
  assert.deepEqual(
    groups.map((group) => group.querySelector("summary > span, summary").firstChild.textContent.trim()),
    ["Publisher & backup", "Payments", "Storage & discovery", "Team keys", "Optional data seeding", "Advanced", "App updates"]
  );
  assert.ok(groups.every((group) => !group.open));
  for (const id of ["hosted-storage-url", "hosted-storage-token", "backup-presign-url", "backup-presign-token"]) {
    assert.equal(page.byId(id).value, "", `${id} starts empty`);
  }
  assert.equal(page.byId("hosted-storage-token").type, "password");
  assert.equal(page.byId("backup-presign-token").type, "password");
});

test("leaving step 1 asks for the missing story detail, then for a page", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  page.run("showAuthorPublishing(0)");
  const title = page.byId("comic-title");
  const author = page.byId("story-author-name");
  const files = page.byId("page-files");
  const isAuthor = page.byId("publisher-is-author");
  let invalid = [];
  for (const field of [title, author, files, page.byId("story-language")]) {
    field.addEventListener("invalid", () => invalid.push(field.id));
  }
  const next = async () => {
    invalid = [];
    page.byId("continue-from-pages").click();
    await settle(3);
  };

  title.value = "  ";
  await next();
  assert.deepEqual(invalid, ["comic-title"]);
  assert.equal(title.validationMessage, "Enter this detail to continue.");
  title.value = "Northbound";
  title.dispatchEvent(new page.window.Event("input"));
  assert.equal(title.validationMessage, "", "cleared at the next input");

  isAuthor.checked = false;
  await next();
  assert.deepEqual(invalid, ["story-author-name"], "the author name, not the page picker");
  assert.equal(author.validationMessage, "Enter this detail to continue.");
  isAuthor.checked = true;
  await next();
  assert.deepEqual(invalid, ["page-files"]);
  assert.equal(files.validationMessage, "Choose at least one page image.");
  files.dispatchEvent(new page.window.Event("change"));
  assert.equal(files.validationMessage, "");

  Object.defineProperty(files, "files", { value: [new page.window.File(["x"], "page1.png")], configurable: true });
  await next();
  assert.equal(page.state("currentAuthorStep"), 1);
  page.byId("continue-from-monetize").click();
  assert.equal(page.state("currentAuthorStep"), 2);
});

test("a click on Continue while a page selection is replaced is dropped", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  page.run("showAuthorPublishing(0)");
  page.byId("comic-title").value = "Northbound";
  Object.defineProperty(page.byId("page-files"), "files", { value: [new page.window.File(["x"], "p.png")], configurable: true });
  page.run("var releaseSelection; nativePageFilesReady = new Promise((resolve) => { releaseSelection = resolve; });");
  page.byId("continue-from-pages").click();
  page.run("nativePageFilesReady = Promise.resolve(); releaseSelection();");
  await settle();
  assert.equal(page.state("currentAuthorStep"), 0);
});

test("updateAuthorFlow derives the marks, the share buttons and the review summary", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const text = (id) => page.byId(id).textContent;
  const marks = () => Array.from(page.document.querySelectorAll(".flow-step.complete"), (step) => step.getAttribute("data-flow-step"));
  const flow = () => page.run("updateAuthorFlow()");
  const files = page.byId("page-files");
  const setFiles = (count) =>
    Object.defineProperty(files, "files", { value: Array.from({ length: count }, (_, i) => new page.window.File(["x"], `p${i}.png`)), configurable: true });

  page.byId("publisher-display-name").value = "  ";
  page.byId("chapter-title").value = "";
  flow();
  assert.equal(text("summary-publisher"), "Your publisher");
  assert.equal(text("summary-title"), "Chapter 1");
  assert.equal(text("summary-pages"), "No pages selected");
  assert.deepEqual(marks(), ["monetize"]);
  assert.equal(page.byId("start-author-service").disabled, true);
  assert.equal(text("start-author-service"), "Start publisher sharing");
  assert.equal(page.byId("stop-sharing").hidden, true);

  page.byId("publisher-display-name").value = " Ink Harbor ";
  page.byId("comic-title").value = "Northbound";
  page.byId("chapter-title").value = "  The signal room ";
  setFiles(1);
  page.byId("chapter-title").dispatchEvent(new page.window.Event("input"));
  assert.equal(text("summary-publisher"), "Ink Harbor");
  assert.equal(text("summary-title"), "The signal room");
  assert.equal(text("summary-pages"), "1 page");
  assert.deepEqual(marks(), ["pages", "monetize"]);
  setFiles(12);
  flow();
  assert.equal(text("summary-pages"), "12 pages");

  const rail = page.byId("author-payment-rail");
  const price = page.byId("payment-price");
  const accessCases = [
    ["free", "1.00", "Free access"],
    ["test", "1.00", "Test access"],
    ["sei-native", "2.5", "2.5 SEI"],
    ["evm-erc20", "", "0 SEI"],
  ];
  for (const [value, typed, expected] of accessCases) {
    rail.value = value;
    price.value = typed;
    flow();
    assert.equal(text("summary-access"), expected, value);
  }

  rail.value = "free";
  page.run("chapterPublished = true; serviceShared = true;");
  flow();
  assert.deepEqual(marks(), ["pages", "monetize", "publish", "share"]);
  assert.equal(page.byId("start-author-service").disabled, false);
  assert.equal(text("start-author-service"), "Update Discover listings");
  assert.equal(page.byId("stop-sharing").hidden, false);
});
