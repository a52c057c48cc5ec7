// The author page: the gate, start-up, navigation between the wizard, the dashboard and the
// settings sheet, updateAuthorFlow, the settings sheet's own controls and team keys.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, readUi, until, settle, plain, assertNoPageErrors } = require("./support/page");
const { PROGRESS, SEI, BASE, STATUS, authorHandlers, authorPage, unlockedPage, startedPage } = require("./support/author_page");

const PROFILE = "ruded-author-profile-v1";
const DELEGATION = {
  objectHash: "a".repeat(64),
  delegatePublicKey: "b".repeat(64),
  capabilities: ["signCatalog", "signChapter"],
  notBefore: 1765800000,
  expiresAt: 1773576000,
  revoked: false,
};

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

test("start-up stops at the status read when app_status fails, with its error in the device-state line", async (t) => {
  const page = await unlockedPage(
    authorHandlers({
      app_status: () => {
        throw "Command app_status not found";
      },
    })
  );
  t.after(page.close);
  await until(() => page.byId("device-state").textContent === "Command app_status not found");
  await settle();
  assert.equal(page.byId("author-dashboard").hidden, true);
  assert.equal(page.byId("author-publishing").hidden, true);
  assert.equal(page.state("publisherReady"), false);
  assert.ok(!page.bridge.names().includes("author_drafts"));
  assert.ok(!page.bridge.names().includes("author_chapter_count"));
  assert.ok(page.bridge.names().includes("check_for_update"), "the update centre started without waiting for onboarding");
  assert.equal(page.byId("publisher-display-name").value, "Your publisher");
  assertNoPageErrors(page);
});

test("start-up reads the profile and the status and opens the dashboard on the comics view", async (t) => {
  const page = await startedPage(
    {
      author_drafts: () => {
        throw "drafts unavailable";
      },
      list_delegations: () => [DELEGATION],
      author_comic_summaries: () => [{ comicId: "c".repeat(64), title: "Northbound", summary: "", chapters: [] }],
    },
    { storage: { [PROFILE]: JSON.stringify({ publisherName: "Ink Harbor", comicTitle: "Northbound", comicId: "c".repeat(64) }) } }
  );
  t.after(page.close);
  assert.equal(page.byId("publisher-display-name").value, "Ink Harbor");
  assert.equal(page.byId("comic-title").value, "Northbound");
  assert.equal(page.state("selectedComicId"), "c".repeat(64));
  assert.equal(page.state("publisherReady"), true);
  assert.equal(page.state("serviceShared"), false);
  assert.equal(page.state("chapterPublished"), false);
  assert.equal(page.byId("author-dashboard").hidden, false);
  assert.equal(page.byId("author-publishing").hidden, true);
  assert.equal(page.byId("open-author-settings").hidden, false);
  assert.equal(page.state("currentAuthorView"), "comics");
  assert.ok(page.$('[data-author-view="comics"]').classList.contains("active"));
  assert.ok(page.$('[data-author-nav="comics"]').classList.contains("active"));
  assert.equal(page.byId("device-state").textContent, "Publisher vault ready");
  assert.equal(page.byId("discovery-index-url").value, page.byId("discovery-index-url").defaultValue);
  assert.match(page.byId("discovery-index-url").value, /^https:\/\//);
  assert.equal(page.byId("discovery-tags").value, "");
  assert.equal(page.byId("payment-rpc-url").value, SEI.rpcUrl);
  assert.equal(page.byId("delegation-list").querySelectorAll(".delegation-item").length, 1);
  const names = page.bridge.names();
  assert.ok(names.indexOf("app_status") < names.indexOf("author_chapter_count"));
  assert.ok(names.includes("data_plane_status"), "the data-seeding status is read at the end of start-up");
  assertNoPageErrors(page);
});

test("a published chapter or a running session marks the publisher as published", async (t) => {
  const page = await startedPage({ author_chapter_count: () => 2 });
  assert.equal(page.state("authorChapterCount"), 2);
  assert.equal(page.state("chapterPublished"), true);
  assert.equal(page.byId("start-author-service").disabled, false);
  page.close();
  const sharing = { displayName: "Ink Harbor", payment: { rail: "free" }, discoveryInput: { indexUrl: "https://index.example/", tags: ["mystery", "short reads"] } };
  const running = await startedPage({ app_status: () => ({ ...STATUS, authorOnion: "abc.onion", sharing }) });
  t.after(running.close);
  assert.equal(running.state("serviceShared"), true);
  assert.equal(running.state("chapterPublished"), true);
  assert.equal(running.byId("stop-sharing").hidden, false);
  assert.equal(running.byId("start-author-service").textContent, "Update Discover listings");
  assert.equal(running.byId("discovery-index-url").value, "https://index.example/");
  assert.equal(running.byId("discovery-tags").value, "mystery, short reads");
  assert.equal(running.byId("publisher-display-name").value, "Ink Harbor");
});

test("a failed chapter count ends start-up with its error in error style", async (t) => {
  const page = await unlockedPage(
    authorHandlers({
      author_chapter_count: () => {
        throw "Command author_chapter_count not found";
      },
    })
  );
  t.after(page.close);
  const line = page.byId("device-state");
  await until(() => line.textContent === "Command author_chapter_count not found");
  assert.ok(line.classList.contains("error"));
  assert.equal(page.byId("author-dashboard").hidden, true);
});

test("an unparsable profile counts as empty", async (t) => {
  const page = await startedPage({}, { storage: { [PROFILE]: "{not json" } });
  t.after(page.close);
  assert.equal(page.byId("publisher-display-name").value, "Your publisher");
  assert.equal(page.byId("comic-title").value, "");
  assert.equal(page.state("selectedComicId"), "");
  assert.deepEqual(plain(page.run("loadAuthorProfile()")), {});
  page.window.localStorage.setItem(PROFILE, "[1,2]");
  assert.deepEqual(plain(page.run("loadAuthorProfile()")), {});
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

test("restoreSharingSettings puts back a running session's settings", async (t) => {
  const page = await startedPage({ app_status: () => ({ ...STATUS, paymentConfig: BASE }) });
  t.after(page.close);
  const restore = (record) => {
    page.window.__record = record;
    page.run("restoreSharingSettings(window.__record)");
  };
  const value = (id) => page.byId(id).value;
  const rpc = page.byId("payment-rpc-url");

  restore(null);
  restore({ displayName: "" });
  assert.equal(value("publisher-display-name"), "Your publisher");

  const payment = {
    rail: "evm-erc20",
    rpcUrl: "https://my-node.example",
    chainId: "8453",
    tokenAddress: BASE.tokenAddress.toLowerCase(),
    amountMinor: "1500000",
    confirmations: "3",
  };
  restore({ displayName: "Ink Harbor", payment });
  assert.equal(value("publisher-display-name"), "Ink Harbor");
  assert.equal(value("author-payment-rail"), "evm-erc20");
  assert.equal(value("payment-rpc-url"), "https://my-node.example");
  assert.equal(rpc.getAttribute("data-user-edited"), "true", "kept across configuration updates");
  assert.equal(value("payment-chain-id"), "8453");
  assert.equal(value("payment-confirmations"), "12", "the configuration's value wins");
  assert.equal(value("payment-price"), "1.5");

  restore({ payment: { ...payment, rpcUrl: BASE.rpcUrl, amountMinor: "2000000" } });
  assert.equal(rpc.hasAttribute("data-user-edited"), false);
  assert.equal(value("payment-price"), "2.00");

  restore({ payment: { ...payment, chainId: "1" } });
  assert.equal(value("payment-rpc-url"), BASE.rpcUrl, "another chain restores the configuration's address");
  assert.equal(value("payment-price"), "");

  restore({ payment: { ...payment, rail: "test" } });
  assert.equal(value("author-payment-rail"), "test", "outside production the test rail is restored");
  restore({ payment: { ...payment, rail: "free", amountMinor: "" } });
  assert.equal(value("author-payment-rail"), "free");
  assert.equal(value("payment-price"), "0.00");
  restore({ payment: { ...payment, amountMinor: "1.5" } });
  assert.equal(value("payment-price"), "1.00");

  page.run("RudedUI.applyPaymentConfig(" + JSON.stringify(SEI) + ")");
  restore({ payment: { ...payment, rail: "test" } });
  assert.equal(value("author-payment-rail"), "free", "in production the configured paid rail, which native SEI cannot offer");
});

test("team keys: create, list, revoke, and the native refusals shown as they stand", async (t) => {
  let rows = [];
  const page = await startedPage({
    list_delegations: () => rows,
    create_delegation: (args) => {
      if (args.capabilities.length === 0) throw "Choose at least one delegation capability.";
      if (!(args.validDays >= 1 && args.validDays <= 3650)) throw "Delegations must remain valid for 1 to 3650 days.";
      const row = { ...DELEGATION, delegatePublicKey: args.delegatePublicKey, capabilities: args.capabilities };
      rows = [...rows, row];
      return row;
    },
    revoke_delegation: ({ delegationHash, reason }) => {
      if (reason === "") throw "A revocation needs a reason.";
      rows = rows.map((row) => (row.objectHash === delegationHash ? { ...row, revoked: true } : row));
      return true;
    },
  });
  t.after(page.close);
  const list = page.byId("delegation-list");
  const output = page.byId("delegation-output");
  assert.equal(list.textContent, "No delegated keys on this device.");
  assert.equal(list.firstElementChild.className, "empty-catalog");

  const boxes = Array.from(page.document.querySelectorAll('input[name="delegation-capability"]'));
  assert.deepEqual(boxes.map((box) => [box.value, box.checked]), [
    ["signCatalog", true],
    ["signChapter", true],
    ["signOffer", false],
    ["issueAccess", false],
  ]);
  for (const box of boxes) box.checked = false;
  page.byId("delegate-public-key").value = "b".repeat(64);
  const create = page.byId("create-delegation");
  create.click();
  assert.equal(create.textContent, "Signing delegation…");
  await until(() => output.textContent === "Choose at least one delegation capability.");
  assert.ok(output.classList.contains("error"));
  assert.deepEqual(page.bridge.callsOf("create_delegation")[0].args.capabilities, []);
  assert.equal(create.textContent, "Create delegation");

  boxes[1].checked = true;
  boxes[2].checked = true;
  page.byId("delegation-valid-days").value = "";
  create.click();
  await until(() => output.textContent === "Delegations must remain valid for 1 to 3650 days.");
  assert.equal(page.bridge.callsOf("create_delegation")[1].args.validDays, 0);

  page.byId("delegation-valid-days").value = "3650";
  create.click();
  await until(() => output.textContent.startsWith("Delegation "));
  assert.ok(!output.classList.contains("error"));
  const [first, second] = output.textContent.split("\n");
  assert.equal(first, `Delegation ${DELEGATION.objectHash}`);
  assert.match(second, /^Expires .+/);
  assert.deepEqual(plain(page.bridge.callsOf("create_delegation")[2].args), {
    delegatePublicKey: "b".repeat(64),
    capabilities: ["signChapter", "signOffer"],
    validDays: 3650,
  });
  await until(() => list.querySelectorAll(".delegation-item").length === 1);
  const item = list.querySelector(".delegation-item");
  assert.equal(item.querySelector("b").textContent, "b".repeat(64));
  assert.match(item.querySelector("span").textContent, new RegExp(`^signChapter, signOffer · expires .+ · ${DELEGATION.objectHash}$`));

  const revoke = item.querySelector("button");
  assert.equal(revoke.textContent, "Revoke");
  revoke.click();
  assert.equal(revoke.textContent, "Revoking…");
  await until(() => output.textContent === "A revocation needs a reason.");
  assert.equal(revoke.textContent, "Revoke");
  page.byId("revocation-reason").value = "Left the studio";
  revoke.click();
  await until(() => output.textContent === `Revoked delegation ${DELEGATION.objectHash}`);
  assert.deepEqual(plain(page.bridge.callsOf("revoke_delegation").at(-1).args), {
    delegationHash: DELEGATION.objectHash,
    reason: "Left the studio",
  });
  await until(() => list.querySelector(".delegation-item.revoked"));
  assert.equal(list.querySelector(".delegation-item.revoked button"), null, "a revoked key has no Revoke button");

  page.bridge.handlers.list_delegations = () => {
    throw "delegations unreadable";
  };
  await page.run("refreshDelegations()");
  assert.equal(list.textContent, "delegations unreadable");

  // Outside text goes in as text.
  page.bridge.handlers.list_delegations = () => [{ ...DELEGATION, delegatePublicKey: "<img src=x>" }];
  await page.run("refreshDelegations()");
  assert.equal(list.querySelector("img"), null);
});

test("the settings sheet's backup and device buttons announce only what their flow achieved", async (t) => {
  const page = await startedPage({
    export_publisher_vault: () => ({ exportToken: "e".repeat(64), size: 1, recoveryKey: "rk" }),
    save_publisher_vault_export: () => true,
    discard_publisher_vault_export: () => null,
    protect_device_vault: () => null,
  });
  t.after(page.close);
  const toast = page.byId("toast");
  const setupScreen = (title) => until(() => page.$("#vault-setup h1")?.textContent === title, title);
  page.byId("open-author-settings").click();

  page.byId("export-publisher").click();
  await setupScreen("Keep a way back in.");
  assert.equal(page.shown("#author-settings-panel"), false, "the gate hides the sheet meanwhile");
  page.byId("setup-cancel").click();
  await until(() => !page.document.body.classList.contains("vault-gated"));
  assert.ok(page.shown("#author-settings-panel"), "and shows it again");
  await settle();
  assert.equal(toast.textContent, "", "a cancelled export announces nothing");

  page.byId("export-publisher").click();
  await setupScreen("Keep a way back in.");
  page.byId("setup-export").click();
  await setupScreen("Save your recovery kit.");
  page.byId("setup-save-file").click();
  await until(() => toast.textContent.startsWith("Encrypted backup saved"));
  const box = page.byId("setup-key-saved");
  box.checked = true;
  box.dispatchEvent(new page.window.Event("change"));
  await until(() => !page.byId("setup-save-file").disabled);
  page.byId("setup-backup-done").click();
  await until(() => toast.textContent === "Publisher recovery backup saved. Keep its recovery key separate.");

  page.bridge.handlers.device_vault_status = () => ({ vaultExists: true, configured: true, protected: false, canProtect: true });
  page.byId("author-device-security").click();
  await setupScreen("Make it yours to unlock.");
  page.byId("setup-protect").click();
  await until(() => toast.textContent === "Device unlock settings updated.");

  page.bridge.handlers.device_vault_status = () => {
    throw "Secret Service is not available.";
  };
  page.byId("author-device-security").click();
  await until(() => toast.textContent === "Secret Service is not available." && toast.classList.contains("error"));

  page.byId("import-publisher").click();
  await setupScreen("Bring your account with you.");
  page.byId("setup-back").click();
  await until(() => !page.document.body.classList.contains("vault-gated"));
  await settle();
  assert.notEqual(toast.textContent, "Publisher recovery restored.", "leaving with Back restored nothing");
});

test("opened outside the shell the page stays at onboarding's welcome screen", async (t) => {
  const page = authorPage(null);
  t.after(page.close);
  await until(() => page.$("#vault-setup h1")?.textContent === "Make room for your stories.");
  await settle();
  assert.ok(page.document.body.classList.contains("vault-gated"));
  assert.equal(page.byId("author-data-plane-status").textContent, "Not included in this build");
  assert.equal(page.byId("update-title").textContent, "Checking signed releases");
  assert.equal(page.byId("author-dashboard").hidden, true);
  assertNoPageErrors(page);
});
