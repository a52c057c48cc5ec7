// Publisher sharing whose Tor cannot connect, in the real window: the tor children are pointed
// (RUDED_TEST_TORRC) at a private test network whose one directory authority listens nowhere
// on loopback, or given a line tor refuses so that it exits at once, and the test build's short
// bootstrap deadline (RUDED_TEST_TOR_BOOTSTRAP_SECONDS) stands for the 180 s one. The sharing
// panel shows the failed launch as soon as it has failed: the line that Tor could not connect
// beside the waiting explanation, and the status's last error in the technical details (the
// launch's, or that of the self-check's own tor, whichever failed last).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { randomBytes } from "node:crypto";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, root, freePort } from "./harness.mjs";
import { click, onboardPublisher, publishOnePageChapter, screenshotWidths, waitFor, waitForScreen } from "./pages.mjs";

const PUBLISHER = "Harbour Press";
const DEADLINE_SECONDS = 6;
const TORRC = join(root, "unreachable.torrc");
const COULD_NOT_CONNECT = "Tor could not connect. Sharing keeps trying in the background; Technical details says why.";

let app;
let driver;

// A test network of one directory authority on loopback ports that nothing listens on.
async function unreachableNetwork() {
  const hex = () => randomBytes(20).toString("hex").toUpperCase();
  return ["TestingTorNetwork 1",
    `DirAuthority nowhere orport=${await freePort()} no-v2 v3ident=${hex()} 127.0.0.1:${await freePort()} ${hex()}`,
    "ClientUseIPv6 0", ""].join("\n");
}

// What the panel shows a person: the state line, the explanation, the failure line beside it,
// and, under Technical details, the transport line and the error lines.
const PANEL = `(() => {
  const text = (id) => document.getElementById(id)?.textContent ?? null;
  const failure = document.getElementById("sharing-failure");
  return [text("sharing-state"), text("sharing-explanation"), failure && !failure.hidden ? failure.textContent : null,
    text("sharing-transport"), text("sharing-error")];
})()`;

before(async () => {
  writeFileSync(TORRC, await unreachableNetwork());
  // WebKitWebDriver hands its environment to the application; both are read at each start.
  process.env.RUDED_TEST_TORRC = TORRC;
  process.env.RUDED_TEST_TOR_BOOTSTRAP_SECONDS = String(DEADLINE_SECONDS);
  app = await startApp();
  driver = app.driver;
  // The chapter is published through the commands at the unlock screen, before start-up reads it.
  await onboardPublisher(driver, PUBLISHER);
  await waitForScreen(driver, "Welcome back.");
  await publishOnePageChapter(driver, "Lighthouse", "Departure");
  await click(driver, "setup-unlock");
  await waitFor(driver, `document.getElementById("device-state").textContent === "Publisher vault ready"`, "start-up", 45000);
  // No discovery index: the test reaches nothing beyond loopback.
  await driver.executeScript(`document.getElementById("discovery-index-url").value = "";`);
});

after(async () => {
  if (app) {
    await invoke(driver, "stop_author_service").catch(() => {});
    await app.stop();
  }
});

test("a launch that fails shows at once that Tor could not connect, with the error in the details", { timeout: 240000 }, async () => {
  const cases = [
    // [what is wrong, the torrc, the last error]
    ["no directory authority answers", await unreachableNetwork(), /^network error: (Onion Service|Tor) bootstrap timed out$/],
    ["tor refuses its configuration and exits", "NoSuchTorOption 1\n", /^network error: .*NoSuchTorOption/],
  ];
  for (const [what, torrc, error] of cases) {
    writeFileSync(TORRC, torrc);
    await driver.executeScript(`showAuthorPublishing(3)`);
    await waitFor(driver, `!document.getElementById("start-author-service").disabled`, "the start button");
    const started = Date.now();
    await click(driver, "start-author-service");
    await waitFor(driver, `serviceShared`, "sharing to start", 30000);
    await driver.executeScript(`document.getElementById("sharing-indicator").click();
      document.querySelector("#sharing-panel details.sharing-facts").open = true;`);
    try {
      await waitFor(driver, `${PANEL}[2] !== null`, "the failure line", (DEADLINE_SECONDS + 30) * 1000);
    } catch (failure) {
      failure.message += `; ${what}: ${JSON.stringify(await driver.executeScript(`return ${PANEL}`))}`;
      throw failure;
    }
    const [state, explanation, line, transport, errors] = await driver.executeScript(`return ${PANEL}`);
    // The Part's waiting state stays (attention needs three failed checks); the failure shows beside it.
    assert.equal(state, "Getting your catalog online...", what);
    assert.equal(explanation, "Getting your catalog online. Readers can use the link when this is ready.", what);
    assert.equal(line, COULD_NOT_CONNECT, what);
    assert.equal(transport, "Tor connection failed; retrying in background", what);
    assert.match(errors, error, what);
    assert.ok(Date.now() - started < 60000, `${what}: shown after ${Date.now() - started} ms`);
    if (what === cases[0][0]) {
      await screenshotWidths(driver, "sharing-tor-unreachable", "null",
        `document.getElementById("sharing-failure").scrollIntoView({ block: "center" })`);
    }
    await driver.executeScript(`document.getElementById("sharing-panel").close(); document.getElementById("stop-sharing").click()`);
    await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Offline"`, "Offline", 30000);
    assert.equal(await driver.executeScript(`return ${PANEL}[2]`), null, `${what}: the line goes with the session`);
  }
});

// The sharing indicator's label and whether the page counts sharing as running.
const SHARING = `[document.getElementById("sharing-indicator-text").textContent, serviceShared]`;

async function startSharing() {
  writeFileSync(TORRC, await unreachableNetwork());
  await driver.executeScript(`showAuthorPublishing(3)`);
  await waitFor(driver, `!document.getElementById("start-author-service").disabled`, "the start button");
  await click(driver, "start-author-service");
  await waitFor(driver, `serviceShared && !document.getElementById("start-author-service").disabled`, "sharing to start", 30000);
}

test("while sharing runs, a refused backup export names the way on; the gift sheet says that sharing pauses for it", { timeout: 120000 }, async () => {
  await startSharing();
  await driver.executeScript(`document.getElementById("open-author-settings").click();
    document.getElementById("advanced-settings").open = true;`);
  await click(driver, "export-publisher");
  await waitForScreen(driver, "Keep a way back in.");
  await click(driver, "setup-export");
  await waitFor(driver, `document.getElementById("setup-output").classList.contains("visible")
    && !document.getElementById("vault-setup").hasAttribute("inert")`, "the refusal");
  assert.equal(await driver.executeScript(`return document.getElementById("setup-output").textContent`),
    "Stop the Author Onion Service before changing publisher state. " +
    "Stop publisher sharing first (Stop sharing, at the top of the page), then try again.");
  await click(driver, "setup-cancel");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the settings sheet again");
  await click(driver, "close-author-settings");

  // The gift sheet of the chapter row: sharing stopped while it is open, and it says so.
  await driver.executeScript(`document.querySelector('[data-author-nav="comics"]').click()`);
  await waitFor(driver, `document.querySelector("#author-story-list .story-row") !== null`, "the story list", 30000);
  await driver.executeScript(`document.querySelector("#author-story-list .story-row").click()`);
  await waitFor(driver, `document.querySelector("#author-comic-chapter-list .chapter-row") !== null`, "the chapter row", 30000);
  await driver.executeScript(`const row = document.querySelector("#author-comic-chapter-list .chapter-row");
    row.querySelector("summary").click(); row.querySelector("[data-gift-copy=entry]").click();`);
  await waitFor(driver, `!document.getElementById("gift-chapter-sheet").hidden`, "the gift sheet", 60000);
  const note = `(() => { const note = document.getElementById("gift-sharing-note"); return note && !note.hidden ? note.textContent : null; })()`;
  assert.deepEqual(await driver.executeScript(`return [${note}, ${SHARING}]`),
    ["Publisher sharing is paused while this sheet is open and starts again when you close it.", ["Offline", false]]);
  await click(driver, "cancel-gift-chapter");
  await waitFor(driver, `serviceShared`, "sharing resumed", 60000);
  await driver.executeScript(`document.getElementById("stop-sharing").click()`);
  await waitFor(driver, `${SHARING}[0] === "Offline"`, "Offline", 30000);
  // Opened while sharing is stopped, the sheet has nothing to say about it.
  await driver.executeScript(`const row = document.querySelector("#author-comic-chapter-list .chapter-row");
    row.querySelector("summary").click(); row.querySelector("[data-gift-copy=entry]").click();`);
  await waitFor(driver, `!document.getElementById("gift-chapter-sheet").hidden`, "the gift sheet", 60000);
  assert.equal(await driver.executeScript(`return ${note}`), null);
  await click(driver, "cancel-gift-chapter");
});
