// Publisher sharing in the real window on a private Tor network on loopback
// (shared/tools/tor-testnet; RUDED_TEST_TORRC makes the application's tor children its
// clients): a published chapter, the share step's start, "Getting your catalog online..."
// then "Online" once the self-check reached the service through its own tor, the QR codes
// read back by zbarimg equal to the public links, and the top bar's stop ("Offline", the link
// kept); the gift sheet, which stops sharing while it is open and resumes it when it closes.
// Skipped when the network tool is not beside the repository.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startApp, invoke, root, artifacts } from "./harness.mjs";
import { click, must, onboardPublisher, publishOnePageChapter, readQr as readPageQr, waitFor, waitForScreen } from "./pages.mjs";

const source = process.env.RUDED_SOURCE_DIR ?? resolve(import.meta.dirname, "../..");
const tool = [join(source, "../shared/tools/tor-testnet"), join(source, "../../shared/tools/tor-testnet")].find(existsSync);
const PUBLISHER = "Harbour Press";

let network;
let app;
let driver;
let chapterId;

async function unlock() {
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `document.getElementById("device-state").textContent === "Publisher vault ready"`, "start-up");
}

// The QR code on screen, as zbarimg reads it.
const readQr = () => readPageQr(driver, "publisher-qr-image");

before(async () => {
  if (!tool) return;
  const dir = mkdtempSync(join(root, "tornet-"));
  const started = execFileSync("/usr/bin/python3", [tool, "start", join(dir, "net"), "--owner", String(process.pid)], {
    encoding: "utf8",
    timeout: 240000,
  });
  const line = started.split("\n").find((entry) => entry.startsWith("client_torrc="));
  assert.ok(line, started);
  network = join(dir, "net");
  // WebKitWebDriver hands its environment to the application.
  process.env.RUDED_TEST_TORRC = line.slice("client_torrc=".length);

  app = await startApp();
  driver = app.driver;
  // The chapter is published through the commands at the unlock screen, before start-up reads it.
  await onboardPublisher(driver, PUBLISHER);
  await waitForScreen(driver, "Welcome back.");
  const published = await publishOnePageChapter(driver, "Lighthouse", "Departure");
  chapterId = published.chapterId;
  await unlock();
});

after(async () => {
  if (app) {
    await invoke(driver, "stop_author_service").catch(() => {});
    await app.stop();
  }
  if (network) execFileSync("/usr/bin/python3", [tool, "stop", network], { timeout: 60000 });
});

test("sharing from the share step gets the catalog online; the QR holds the public link; stop keeps it", { skip: !tool && "tor-testnet is not available", timeout: 280000 }, async () => {
  await driver.executeScript(`
    // Until the access step's payment input lands, sharing runs on the free rail.
    if (paymentInput() === undefined) {
      paymentInput = () => ({ rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" });
    }
    // No discovery index: the test reaches nothing beyond loopback.
    document.getElementById("discovery-index-url").value = "";
    showAuthorPublishing(3);`);
  await waitFor(driver, `!document.getElementById("start-author-service").disabled`, "the start button");
  await click(driver, "start-author-service");
  await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Getting your catalog online..."`,
    "the connecting label", 30000);
  const output = await driver.executeScript(`return document.getElementById("author-service-output").textContent`);
  assert.equal(output, "Publisher link created for 1 chapter. Connecting and updating Discover in the background. The link may not be reachable yet.");
  await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Online"`, "Online", 240000);
  assert.equal(await driver.executeScript(`return document.getElementById("sharing-state").textContent`), "Online");
  // Reached by its self-check, the link no longer "may not be reachable yet".
  assert.equal(await driver.executeScript(`return document.getElementById("author-service-output").textContent`),
    "Publisher link created for 1 chapter. Connecting and updating Discover in the background.");
  writeFileSync(join(artifacts, "sharing-online.png"), Buffer.from(await driver.takeScreenshot(), "base64"));

  const status = must(await invoke(driver, "app_status"), "app_status");
  const service = status.sharing.service;
  assert.equal(status.sharing.state, "verified");
  // The native public links are WHATWG form-urlencoded, as URLSearchParams writes them.
  const catalogLink = `https://ruded.example/open?${new URLSearchParams({ target: service.publisherLink })}`;
  await waitFor(driver, `!document.getElementById("publisher-qr").hidden`, "the QR");
  assert.equal(await readQr(), catalogLink);
  assert.equal(await driver.executeScript(`return document.getElementById("share-link").value`), catalogLink);
  // A chapter's public link is the author service's own.
  await driver.executeScript(`const s = document.getElementById("share-target"); s.value = "1"; s.dispatchEvent(new Event("change"));`);
  const launcher = service.chapterLinks[0].launcherUrl;
  await waitFor(driver, `document.getElementById("share-link").value === ${JSON.stringify(launcher)}`, "the chapter's link");
  let read = "";
  for (let i = 0; i < 50 && read !== launcher; i += 1) read = await readQr();
  assert.equal(read, launcher);

  await driver.executeScript(`document.getElementById("stop-sharing").click()`);
  await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Offline"`, "Offline", 30000);
  const after = await driver.executeScript(`return [document.getElementById("sharing-publisher-link").value,
    document.getElementById("author-service-output").textContent, document.getElementById("stop-sharing").hidden]`);
  assert.deepEqual(after, [catalogLink, "Private Author service stopped.", true]);
  assert.equal(must(await invoke(driver, "app_status"), "app_status").sharing, null);
});

// The sharing display as the author sees it: the indicator's label, whether the page counts
// sharing as running, and whether the top bar offers its stop.
const SHARING = `[document.getElementById("sharing-indicator-text").textContent, serviceShared,
  document.getElementById("stop-sharing").hidden]`;
const GIFT_SHEET = `(() => [document.querySelector('input[name="gift-total"]:checked')?.value,
  document.getElementById("confirm-gift-chapter").textContent, document.getElementById("confirm-gift-chapter").disabled,
  document.getElementById("gift-chapter-copy").textContent])()`;

async function sharingStatus() {
  return must(await invoke(driver, "app_status"), "app_status").sharing;
}

// Opens the gift sheet from the chapter row of the story's detail, as its "More" menu does.
async function openGiftSheet() {
  await driver.executeScript(`const row = document.querySelector("#author-comic-chapter-list .chapter-row");
    row.querySelector("summary").click(); row.querySelector("[data-gift-copy=entry]").click();`);
  await waitFor(driver, `!document.getElementById("gift-chapter-sheet").hidden`, "the gift sheet", 60000);
}

async function confirmGift(text) {
  await driver.executeScript(`document.getElementById("confirm-gift-chapter").click()`);
  await waitFor(driver, `document.getElementById("gift-chapter-output").textContent === ${JSON.stringify(text)}`, text, 30000);
}

// Closes the sheet with `button`; answers once the resumed session is on screen again.
async function closeGiftSheet(button) {
  await driver.executeScript(`document.getElementById(arguments[0]).click()`, button);
  await waitFor(driver, `document.getElementById("gift-chapter-sheet").hidden`, "the sheet to close");
  await waitFor(driver, `serviceShared && ${SHARING}[0] !== "Offline"`, "sharing resumed", 60000);
  await waitFor(driver, `document.activeElement === document.querySelector("#author-comic-chapter-list .chapter-row summary")`,
    "focus back on the row's More menu");
}

test("the gift sheet stops sharing while it is open and resumes it when it closes", { skip: !tool && "tor-testnet is not available", timeout: 240000 }, async () => {
  // The panel's start with no session lands on the share step and starts from there.
  await driver.executeScript(`document.getElementById("sharing-indicator").click()`);
  await waitFor(driver, `document.getElementById("sharing-panel").open`, "the sharing panel");
  await driver.executeScript(`document.getElementById("sharing-start").click()`);
  await waitFor(driver, `serviceShared && ${SHARING}[0] !== "Offline"`, "sharing started", 60000);
  const started = await driver.executeScript(`return [document.getElementById("sharing-panel").open,
    document.getElementById("author-step-label").textContent, document.getElementById("author-service-output").textContent,
    document.getElementById("payment-payee").textContent]`);
  assert.deepEqual(started.slice(0, 3), [false, "Step 4 of 4",
    "Publisher link created for 1 chapter. Connecting and updating Discover in the background. The link may not be reachable yet."]);
  assert.notEqual(await sharingStatus(), null);
  // Why the sheet stops sharing: the gift commands refuse while it runs.
  assert.deepEqual(await invoke(driver, "author_gift_state", { chapterId }),
    { ok: false, error: "Stop the Author Onion Service before changing publisher state.", type: "string" });

  // The dashboard re-reads the stories in the background; the rows it then draws anew would
  // take the place of the "More" menu the sheet returns focus to, so the test waits for it.
  await driver.executeScript(`window.__storyReads = 0; const read = refreshComicsView;
    refreshComicsView = async () => { window.__storyReads += 1; try { await read(); } finally { window.__storyReads -= 1; } };
    document.getElementById("finish-author-publishing").click()`);
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden && window.__storyReads === 0`, "the dashboard");
  await driver.executeScript(`Array.from(document.querySelectorAll("#author-story-list .story-row"))
    .find((row) => row.getAttribute("aria-label") === "Open Lighthouse").click()`);
  await waitFor(driver, `document.querySelector("#author-comic-chapter-list .chapter-row") !== null`, "the chapter row");

  // Open: sharing stopped, a gift for 5 Readers prepared and confirmed.
  await openGiftSheet();
  assert.deepEqual(await driver.executeScript(`return ${SHARING}`), ["Offline", false, true]);
  assert.equal(await sharingStatus(), null);
  assert.deepEqual(await driver.executeScript(`return ${GIFT_SHEET}`),
    ["5", "Confirm 5 more gifts", false, "Confirm 5 more gifts. Cumulative total: 5."]);
  writeFileSync(join(artifacts, "gift-sheet-sharing-stopped.png"), Buffer.from(await driver.takeScreenshot(), "base64"));
  await confirmGift("Gift commitment confirmed for a cumulative total of 5 Readers.");
  assert.deepEqual((await driver.executeScript(`return ${GIFT_SHEET}`)).slice(1, 3), ["Already confirmed", true]);

  // Close: the session starts again, without a message of its own.
  await closeGiftSheet("cancel-gift-chapter");
  assert.equal((await driver.executeScript(`return ${SHARING}`))[2], false);
  assert.ok(["connecting", "verified", "reconnecting"].includes((await sharingStatus())?.state));
  // (Its hint that the link may not be reachable yet goes once the resumed session is verified.)
  const [shownOutput, payee] = await driver.executeScript(`return [document.getElementById("author-service-output").textContent,
    document.getElementById("payment-payee").textContent]`);
  assert.deepEqual([shownOutput.replace(" The link may not be reachable yet.", ""), payee],
    [started[2].replace(" The link may not be reachable yet.", ""), started[3]]);

  // Once more from the resumed session: stopped again, the confirmed total kept, a larger one added.
  await openGiftSheet();
  assert.deepEqual(await driver.executeScript(`return ${SHARING}`), ["Offline", false, true]);
  assert.equal(await sharingStatus(), null);
  assert.deepEqual(await driver.executeScript(`return ${GIFT_SHEET}`),
    ["5", "Already confirmed", true, "Already confirmed. Choose a larger total to add more Readers."]);
  await driver.executeScript(`document.querySelector('input[name="gift-total"][value="10"]').click()`);
  assert.deepEqual(await driver.executeScript(`return ${GIFT_SHEET}`),
    ["10", "Confirm 5 more gifts", false, "Confirm 5 more gifts. Cumulative total: 10."]);
  await confirmGift("Gift commitment confirmed for a cumulative total of 10 Readers.");
  await closeGiftSheet("close-gift-chapter");
  assert.notEqual(await sharingStatus(), null);

  await driver.executeScript(`document.getElementById("stop-sharing").click()`);
  await waitFor(driver, `${SHARING}[0] === "Offline"`, "Offline", 30000);
  assert.equal(await sharingStatus(), null);
});

// The processes whose command line names this run's runtime directory (our tor children).
function torChildren() {
  const runtime = process.env.XDG_RUNTIME_DIR;
  return readdirSync("/proc").filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      return line[0].endsWith("tor") && line.some((part) => part.startsWith(runtime));
    } catch {
      return false;
    }
  });
}

test("closing the application while sharing runs ends its tor children and removes its socket", { skip: !tool && "tor-testnet is not available", timeout: 120000 }, async () => {
  const summary = await invoke(driver, "start_author_service", {
    displayName: PUBLISHER,
    payment: { rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" },
  });
  assert.equal(summary.ok, true, JSON.stringify(summary));
  const socket = join(process.env.XDG_RUNTIME_DIR, process.env.RUDED_APP_IDENTIFIER ?? "app.ruded.author", "author-service", "http.sock");
  await waitFor(driver, "true", "a moment");
  for (let i = 0; i < 100 && torChildren().length < 2; i += 1) await new Promise((done) => setTimeout(done, 100));
  assert.equal(torChildren().length, 2);
  assert.ok(existsSync(socket), socket);
  const stopping = app;
  app = null;
  await stopping.stop();
  for (let i = 0; i < 150 && (torChildren().length > 0 || existsSync(socket)); i += 1) {
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.deepEqual(torChildren(), []);
  assert.equal(existsSync(socket), false);
});
