// The author page's publisher sharing: the status labels and facts, the panel's link and
// action, the share targets with their public links and QR, starting and stopping.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, readUi, until, settle, plain, assertNoPageErrors, PUBLIC_LINK_BASE } = require("./support/page");
const { STATUS, startedPage } = require("./support/author_page");

const PROFILE = "ruded-author-profile-v1";
const PUBLISHER_ID = "a".repeat(64);
const ONION = `${"b".repeat(56)}.onion`;
const PUBLISHER_LINK = `ruded://${PUBLISHER_ID}@${ONION}`;
const CHAPTER_ID = "C".repeat(64);
const CHAPTER_LINK = `${PUBLISHER_LINK}/chapter/${CHAPTER_ID.toLowerCase()}`;
const CHAPTER_LAUNCHER = `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(CHAPTER_LINK)}`;
const SUMMARY = {
  publisherId: PUBLISHER_ID,
  paymentWalletAddress: `0x${"c".repeat(40)}`,
  publisherLink: PUBLISHER_LINK,
  chapterLinks: [{ title: "Departure", chapterId: CHAPTER_ID, chapterLink: CHAPTER_LINK, launcherUrl: CHAPTER_LAUNCHER }],
  onionAddress: ONION,
  chapterCount: 1,
};

function record(fields = {}) {
  return {
    state: "connecting",
    startedAt: Math.floor(Date.now() / 1000),
    lastVerifiedAt: null,
    lastError: null,
    requestError: null,
    transport: "Connecting to Tor",
    rendezvousRequests: 0,
    streamRequests: 0,
    discovery: "disabled",
    discoveryError: null,
    service: SUMMARY,
    displayName: "Harbour Press",
    payment: { rail: "free" },
    revision: 1,
    discoveryInput: null,
    ...fields,
  };
}

// A started author page with one published chapter; the QR's blob addresses are recorded.
async function sharingPage(extra = {}) {
  const qr = { created: [], revoked: [] };
  const handlers = {
    device_vault_status: () => ({ vaultExists: true, configured: true, protected: false, canProtect: false }),
    unlock_device_vault: () => null,
    app_status: () => STATUS,
    author_drafts: () => [],
    author_chapter_count: () => 1,
    list_delegations: () => [],
    data_plane_status: () => ({ enabled: true, running: false }),
    check_for_update: () => ({ currentVersion: "1.0.0", nextCheckAt: null, available: null, managedBy: null }),
    generate_publisher_qr: () => [137, 80, 78, 71],
    ...extra,
  };
  const page = loadPage({
    handlers,
    storage: { "ruded-author-setup-v1": "complete" },
    before: (window) => {
      window.URL.createObjectURL = (blob) => {
        qr.created.push(blob);
        return `blob:https://app.localhost/${qr.created.length}`;
      };
      window.URL.revokeObjectURL = (url) => qr.revoked.push(url);
      window.HTMLDialogElement.prototype.showModal = function showModal() {
        this.open = true;
      };
      window.HTMLDialogElement.prototype.close = function close() {
        this.open = false;
      };
    },
  });
  page.qr = qr;
  await until(() => page.byId("setup-unlock"), "the unlock screen");
  page.byId("setup-unlock").click();
  await until(() => page.bridge.names().includes("list_delegations"), "the end of start-up");
  await settle();
  // The access step lands with the publishing pages; sharing only needs its rail.
  page.run('paymentInput = () => ({ rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" })');
  page.render = (value) => {
    page.window.__record = value;
    page.run("renderSharingStatus(window.__record)");
  };
  page.text = (id) => page.byId(id).textContent;
  return page;
}

test("the status labels follow the state and the session's age", async (t) => {
  const page = await sharingPage();
  t.after(page.close);
  // The page's clock stands still, so the ages at the 60-second edge do not cross it while the
  // cases render on a loaded machine.
  const now = Math.floor(Date.now() / 1000);
  page.run(`Date.now = () => ${now * 1000 + 500}`);
  const getting = "Getting your catalog online. Readers can use the link when this is ready.";
  const slow = "Getting your catalog online is taking longer than expected. You can leave this screen while it continues.";
  const cases = [
    [null, "Offline", "Readers cannot connect to your catalog while sharing is stopped."],
    [record({ state: "verified" }), "Online", "Readers can open your published comics while this device is sharing."],
    [record({ state: "attention" }), "Couldn't get your catalog online", "Your catalog is not reachable right now. Try sharing again."],
    [record({ state: "reconnecting", startedAt: now - 59 }), "Getting your catalog online...", getting],
    [record({ state: "reconnecting", startedAt: now - 61 }), "Getting your catalog online...", slow],
    [record({ state: "connecting", startedAt: now - 30 }), "Getting your catalog online...", getting],
    [record({ state: "connecting", startedAt: now - 61 }), "Still getting your catalog online...", slow],
    [record({ state: "something new", startedAt: now - 61 }), "Still getting your catalog online...", slow],
  ];
  for (const [value, label, explanation] of cases) {
    page.render(value);
    const what = value ? value.state : "no record";
    assert.equal(page.text("sharing-indicator-text"), label, what);
    assert.equal(page.text("sharing-state"), label, what);
    assert.equal(page.text("sharing-explanation"), explanation, what);
    assert.equal(page.byId("sharing-indicator").getAttribute("data-state"), value ? value.state : "stopped", what);
    for (const name of ["connecting", "reconnecting", "verified", "attention"]) {
      assert.equal(page.byId("sharing-indicator").classList.contains(name), value !== null && value.state === name, what);
    }
  }
  assertNoPageErrors(page);
});

test("the technical details show age, listing, check, transport and errors", async (t) => {
  const page = await sharingPage();
  t.after(page.close);
  const now = Math.floor(Date.now() / 1000);
  page.render(record({ startedAt: now - 125, discovery: "listed", lastError: "network error: x", requestError: "onion stream 3: HTTP connection timed out", discoveryError: "index said no" }));
  assert.equal(page.text("sharing-elapsed"), "2m 5s");
  assert.equal(page.text("sharing-discovery"), "Listed (availability is separate)");
  assert.equal(page.text("sharing-verified"), "Not verified");
  assert.equal(page.text("sharing-transport"), "Connecting to Tor");
  assert.equal(page.text("sharing-error"), "network error: x\nLast reader request error: onion stream 3: HTTP connection timed out");
  assert.equal(page.text("sharing-index-error"), "index said no");

  const discoveries = [["updating", "Updating listings"], ["failed", "Update failed; retrying in background"], ["disabled", "Not configured"], ["other", "Updating listings"]];
  for (const [discovery, label] of discoveries) {
    page.render(record({ discovery, startedAt: now + 100, transport: "" }));
    assert.equal(page.text("sharing-discovery"), label);
    assert.equal(page.text("sharing-elapsed"), "0m 0s");
    assert.equal(page.text("sharing-transport"), "Stopped");
    assert.equal(page.text("sharing-error"), "");
  }
  page.render(record({ state: "verified", lastVerifiedAt: now }));
  assert.equal(page.text("sharing-verified"), new Date(now * 1000).toLocaleTimeString());
  page.render(null);
  assert.equal(page.text("sharing-elapsed"), "Not running");
  assert.equal(page.text("sharing-discovery"), "Not updated this session");
  assert.equal(page.text("sharing-transport"), "Stopped");
});

test("the panel offers the public link of the publisher link, also after sharing stopped", async (t) => {
  const page = await sharingPage();
  t.after(page.close);
  const publicLink = `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(PUBLISHER_LINK)}`;
  assert.equal(publicLink, `https://ruded.example/open?target=ruded%3A%2F%2F${PUBLISHER_ID}%40${ONION}`);
  assert.equal(page.byId("sharing-publisher-link").value, "");
  assert.equal(page.byId("copy-publisher-link").disabled, true);
  page.render(record());
  assert.equal(page.byId("sharing-publisher-link").value, publicLink);
  assert.equal(page.byId("copy-publisher-link").disabled, false);
  assert.equal(page.byId("share-publisher-link").disabled, false);
  assert.equal(JSON.parse(page.window.localStorage.getItem(PROFILE)).publisherLink, PUBLISHER_LINK);
  page.render(null);
  assert.equal(page.byId("sharing-publisher-link").value, publicLink);
  assert.equal(page.byId("copy-publisher-link").disabled, false);
});

test("the panel action reads Start, Stop or Try again, disabled only without a chapter", async (t) => {
  const page = await sharingPage();
  t.after(page.close);
  const action = page.byId("sharing-start");
  const cases = [
    [record(), "Stop sharing", "secondary"],
    [record({ state: "attention" }), "Try again", "primary"],
    [null, "Start sharing", "primary"],
  ];
  for (const [value, label, style] of cases) {
    page.render(value);
    assert.equal(action.textContent, label);
    assert.ok(action.classList.contains(style), label);
    assert.equal(action.disabled, false, label);
  }
  page.run("authorChapterCount = 0");
  page.render(null);
  assert.equal(action.disabled, true);
  page.render(record());
  assert.equal(action.disabled, false);
});

test("a status render builds the share targets once per link and chapter count", async (t) => {
  const page = await sharingPage();
  t.after(page.close);
  page.render(record());
  await until(() => !page.byId("publisher-qr").hidden, "the QR");
  const options = Array.from(page.byId("share-target").options).map((option) => [option.value, option.textContent]);
  assert.deepEqual(options, [["0", "Publisher catalog"], ["1", "Chapter · Departure"]]);
  const catalog = `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(PUBLISHER_LINK)}`;
  assert.equal(page.byId("share-link").value, catalog);
  assert.equal(page.byId("share-launcher").getAttribute("href"), catalog);
  assert.equal(page.byId("open-in-reader").getAttribute("href"), PUBLISHER_LINK);
  assert.equal(page.byId("publisher-qr-image").getAttribute("src"), "blob:https://app.localhost/1");
  assert.deepEqual(plain(page.bridge.callsOf("generate_publisher_qr").map((call) => call.args)), [{ publisherLink: catalog }]);
  page.render(record());
  await settle();
  assert.equal(page.bridge.callsOf("generate_publisher_qr").length, 1);

  // A chosen chapter: its own public link, QR and profile links.
  const select = page.byId("share-target");
  select.value = "1";
  select.dispatchEvent(new page.window.Event("change"));
  await until(() => page.byId("share-link").value === CHAPTER_LAUNCHER, "the chapter's link");
  await until(() => page.qr.revoked.length === 1, "the old QR's address revoked");
  const profile = JSON.parse(page.window.localStorage.getItem(PROFILE));
  assert.equal(profile.canonicalLink, CHAPTER_LINK);
  assert.equal(profile.launcherLink, CHAPTER_LAUNCHER);

  // A failed QR keeps the links and says so.
  page.bridge.handlers.generate_publisher_qr = () => {
    throw "Enter a valid Ruded publisher, chapter, or public share link.";
  };
  page.render(record({ service: { ...SUMMARY, chapterCount: 2 } }));
  await until(() => page.text("author-service-output") !== "", "the QR failure");
  assert.equal(page.text("author-service-output"), "Link available; QR unavailable: Enter a valid Ruded publisher, chapter, or public share link.");
  assert.ok(page.byId("author-service-output").classList.contains("error"));
  assertNoPageErrors(page);
});

test("starting sends the sharing arguments and reports the new link", async (t) => {
  let sharing = null;
  const page = await sharingPage({
    app_status: () => ({ ...STATUS, authorOnion: sharing ? ONION : null, sharing }),
    start_author_service: () => {
      sharing = record();
      return SUMMARY;
    },
    stop_author_service: () => {
      const was = sharing !== null;
      sharing = null;
      return was;
    },
  });
  t.after(page.close);
  page.byId("publisher-display-name").value = " Harbour Press ";
  page.byId("discovery-tags").value = "Mystery, short reads,, mystery , ";
  page.byId("discovery-index-url").value = " https://index.example/ ";
  const start = page.byId("start-author-service");
  assert.equal(start.disabled, false);
  start.click();
  await until(() => page.text("author-service-output") !== "", "the start's message");
  assert.equal(page.text("author-service-output"), "Publisher link created for 1 chapter. Connecting and updating Discover in the background. The link may not be reachable yet.");
  const [call] = page.bridge.callsOf("start_author_service");
  assert.deepEqual(plain(call.args), {
    displayName: " Harbour Press ",
    payment: { rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "", accessProducts: [], bundleAmountMinor: "", subscriptionAmountMinor: "", subscriptionDurationSecs: "", comicOffers: [] },
    discovery: { indexUrl: " https://index.example/ ", tags: ["mystery", "short reads"] },
  });
  await until(() => page.text("sharing-indicator-text") === "Getting your catalog online...", "the first status");
  // The hint that the link may not be reachable goes once a self-check reached it, for good.
  const created = "Publisher link created for 1 chapter. Connecting and updating Discover in the background.";
  const shown = [];
  for (const state of ["connecting", "verified", "reconnecting"]) {
    sharing = record({ state });
    await page.run("refreshSharing()");
    shown.push([state, page.text("author-service-output")]);
  }
  assert.deepEqual(shown, [
    ["connecting", `${created} The link may not be reachable yet.`],
    ["verified", created],
    ["reconnecting", created],
  ]);
  assert.equal(page.text("payment-payee"), `Ruded Wallet · ${SUMMARY.paymentWalletAddress}`);
  assert.equal(page.run("serviceShared"), true);
  assert.equal(page.byId("stop-sharing").hidden, false);
  await until(() => start.textContent === "Update Discover listings", "the button's label while sharing");

  // A second start while sharing runs only updates Discover.
  start.click();
  await until(() => page.text("author-service-output").startsWith("Discover settings saved."), "the update's message");
  assert.equal(page.text("author-service-output"), "Discover settings saved. Listings are updating in the background; publisher sharing is still running.");

  // Stopping from the top bar: offline, the link kept.
  page.byId("stop-sharing").click();
  await until(() => page.text("author-service-output") === "Private Author service stopped.", "the stop's message");
  assert.equal(page.text("sharing-indicator-text"), "Offline");
  assert.equal(page.byId("stop-sharing").hidden, true);
  assert.equal(page.byId("sharing-publisher-link").value, `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(PUBLISHER_LINK)}`);
  assert.equal(page.byId("share-link").value, `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(PUBLISHER_LINK)}`);
  page.byId("stop-author-service").click();
  await until(() => page.text("author-service-output") === "Private Author service was not running.", "the second stop");
  assertNoPageErrors(page);
});

test("a start whose new session a status poll saw before the answer still reports the new link", async (t) => {
  let sharing = null;
  let answer = null;
  const page = await sharingPage({
    app_status: () => ({ ...STATUS, authorOnion: sharing ? ONION : null, sharing }),
    start_author_service: () => new Promise((resolve) => (answer = resolve)),
  });
  t.after(page.close);
  page.byId("start-author-service").click();
  await until(() => answer !== null, "the start in flight");
  sharing = record();
  await page.run("refreshSharing()");
  assert.equal(page.run("serviceShared"), true);
  answer(SUMMARY);
  await until(() => page.text("author-service-output") !== "", "the start's message");
  assert.equal(page.text("author-service-output"), "Publisher link created for 1 chapter. Connecting and updating Discover in the background. The link may not be reachable yet.");
});

test("a refused start and a failed top-bar stop show the command's text", async (t) => {
  const alerts = [];
  const page = await sharingPage({
    start_author_service: () => {
      throw "Stop publisher sharing before changing payment or publisher settings.";
    },
    stop_author_service: () => {
      throw "Vault session unavailable.";
    },
  });
  t.after(page.close);
  page.window.alert = (text) => alerts.push(text);
  page.byId("start-author-service").click();
  await until(() => page.text("author-service-output") !== "", "the refusal");
  assert.equal(page.text("author-service-output"), "Stop publisher sharing before changing payment or publisher settings.");
  assert.ok(page.byId("author-service-output").classList.contains("error"));
  assert.equal(page.byId("start-author-service").textContent, "Start publisher sharing");
  page.render(record());
  page.byId("stop-sharing").click();
  await until(() => alerts.length === 1, "the alert");
  assert.deepEqual(alerts, ["Vault session unavailable."]);
  assert.equal(page.byId("stop-sharing").textContent, "Stop sharing");
});

test("the panel's Start lands on the share step and starts there", async (t) => {
  const page = await sharingPage({ start_author_service: () => SUMMARY });
  t.after(page.close);
  page.byId("sharing-indicator").click();
  assert.equal(page.byId("sharing-panel").open, true);
  page.run("chapterPublished = true; updateAuthorFlow()");
  page.byId("sharing-start").click();
  await until(() => page.bridge.callsOf("start_author_service").length === 1, "the start");
  assert.equal(page.byId("sharing-panel").open, false);
  assert.equal(page.run("currentAuthorStep"), 3);
  await until(() => page.text("author-service-output").startsWith("Publisher link created"), "the start's message");
  await settle();
});

test("a change stops sharing and resumes it; a change during a resume cancels it", async (t) => {
  let running = false;
  let release = null;
  const page = await sharingPage({
    app_status: () => ({ ...STATUS, sharing: running ? record() : null }),
    start_author_service: () =>
      new Promise((resolve) => {
        release = () => {
          running = true;
          resolve(SUMMARY);
        };
      }),
    stop_author_service: () => {
      const was = running;
      running = false;
      return was;
    },
  });
  t.after(page.close);
  page.render(record());
  running = true;
  assert.equal(await page.run("stopSharingForMutation()"), true);
  assert.equal(page.run("serviceShared"), false);
  assert.equal(await page.run("stopSharingForMutation()"), false);

  const resumed = page.run("resumeSharingAfterMutation()");
  await until(() => release, "the resume's start");
  // A change begins while the resume's start is still running: the resumed session is stopped.
  const stopping = page.run("stopSharingForMutation()");
  release();
  await resumed;
  assert.equal(await stopping, false);
  assert.equal(running, false);
  assert.equal(page.bridge.callsOf("stop_author_service").length, 2);
  assert.equal(page.run("serviceShared"), false);
});

test("the panel's two error lines are shown as two lines", async (t) => {
  // jsdom lays nothing out: what keeps the line break on screen is the style the element gets.
  const page = await startedPage({ author_chapter_count: () => 1, generate_publisher_qr: () => [137, 80, 78, 71] });
  t.after(page.close);
  page.window.__record = record({ lastError: "network error: x", requestError: "onion stream 3: HTTP connection timed out" });
  page.run("renderSharingStatus(window.__record)");
  await settle();
  const error = page.byId("sharing-error");
  assert.equal(error.textContent, "network error: x\nLast reader request error: onion stream 3: HTTP connection timed out");
  assert.ok(["pre-line", "pre-wrap", "break-spaces"].includes(page.window.getComputedStyle(error).whiteSpace),
    `white-space ${JSON.stringify(page.window.getComputedStyle(error).whiteSpace)} joins the lines`);
});
