// The author page behind the gate, in the real window: the settings sheet's groups and what a
// restart brings back into them, and team keys (delegations created, listed and revoked by the
// native commands). Start-up does not reach the dashboard in this build (the application
// status has no body yet), so the sheet is opened by a script click on its button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { generateKeyPairSync } from "node:crypto";
import { startApp, invoke, root } from "./harness.mjs";
import {
  click,
  onboardPublisher,
  reveal,
  type,
  waitFor,
  waitForScreen,
  recordCommands,
  recordedCommands,
  screenshotWidths,
  setWidth,
  DEFAULT_SIZE,
  FRAME_LAYOUT,
  wideFrame,
} from "./pages.mjs";

const PUBLISHER = "Studio Nine";
const DEFAULT_INDEX = "https://discovery.ruded.app/";
const GROUPS = ["Publisher & backup", "Payments", "Storage & discovery", "Team keys", "Optional data seeding", "Advanced", "App updates"];
const STORAGE_FIELDS = ["hosted-storage-url", "hosted-storage-token", "backup-presign-url", "backup-presign-token"];

let app;
let driver;

async function startAndUnlock() {
  app = await startApp();
  driver = app.driver;
  await unlock();
}

async function unlock() {
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `document.getElementById("device-state").textContent !== "Checking this device"`, "start-up to stop");
  // Start-up ends by listing the delegations, after the wallet overview.
  await waitFor(driver, `document.getElementById("delegation-list").childElementCount > 0`, "start-up to list the delegations");
}

async function openSettings() {
  await driver.executeScript(`document.getElementById("open-author-settings").click()`);
  await waitFor(driver, `!document.getElementById("author-settings-panel").hidden`, "the settings sheet");
}

async function openGroup(summary) {
  const group = await driver.findElement({
    xpath: `//section[@id="author-settings-panel"]//details/summary[normalize-space(.)=${JSON.stringify(summary)} or span[1][normalize-space(.)=${JSON.stringify(summary)}]]`,
  });
  await (await reveal(driver, group)).click();
}

function ed25519PublicKeyHex() {
  const { publicKey } = generateKeyPairSync("ed25519");
  return publicKey.export({ format: "der", type: "spki" }).subarray(-32).toString("hex");
}

async function delegationOutput() {
  return driver.executeScript(`
    const output = document.getElementById("delegation-output");
    return [output.textContent, output.classList.contains("error")];`);
}

async function listedDelegations() {
  return driver.executeScript(`
    return Array.from(document.getElementById("delegation-list").children, (item) => ({
      tag: item.tagName.toLowerCase(),
      className: item.className,
      key: item.querySelector("b")?.textContent ?? null,
      line: item.querySelector("span")?.textContent ?? item.textContent,
      buttons: Array.from(item.querySelectorAll("button"), (button) => button.textContent),
    }));`);
}

async function createAndWait() {
  await click(driver, "create-delegation");
  await waitFor(driver, `(() => { const b = document.getElementById("create-delegation");
    return !b.disabled && b.textContent === "Create delegation"; })()`, "the delegation to be signed");
}

before(async () => {
  // A device that has been through onboarding: a publisher, its profile and the progress key.
  app = await startApp();
  driver = app.driver;
  await onboardPublisher(driver, PUBLISHER);
  await unlock();
});

after(async () => {
  await app?.stop();
});

test("the settings sheet holds its seven groups; a restart brings back the profile's name and empty storage fields", async () => {
  assert.equal(await driver.executeScript(`return document.getElementById("device-state").textContent`),
    "Publisher vault ready");
  await openSettings();
  const sheet = await driver.executeScript(`
    const sheet = document.getElementById("author-settings-panel");
    const groups = Array.from(sheet.querySelectorAll(":scope > details"));
    return {
      label: sheet.getAttribute("aria-label"),
      header: Array.from(sheet.querySelector("header").querySelectorAll("*"), (n) => n.children.length === 0 ? n.textContent : null).filter(Boolean),
      close: [document.getElementById("close-author-settings").textContent, document.getElementById("close-author-settings").getAttribute("aria-label")],
      groups: groups.map((group) => (group.querySelector("summary > span") ?? group.querySelector("summary")).textContent),
      ids: groups.map((group) => group.id),
      open: groups.map((group) => group.open),
      sections: [document.getElementById("author-publishing").hidden, document.getElementById("author-dashboard").hidden],
      settingsButtonHidden: document.getElementById("open-author-settings").hidden,
      updateTitle: document.getElementById("update-title").textContent,
    };`);
  assert.equal(sheet.label, "Author settings");
  assert.deepEqual(sheet.header, ["Ruded Publisher", "Settings", "×"]);
  assert.deepEqual(sheet.close, ["×", "Close settings"]);
  assert.deepEqual(sheet.groups, GROUPS);
  assert.deepEqual(sheet.ids, ["advanced-settings", "", "", "", "author-data-plane-settings", "", "update-center"]);
  // All closed at load, except that the automatic update check, which cannot reach an
  // update host in the test build, opens the update centre to say so.
  assert.deepEqual(sheet.open, [false, false, false, false, false, false, true]);
  assert.equal(sheet.updateTitle, "Update check could not finish");
  assert.deepEqual(sheet.sections, [true, true]);
  assert.equal(sheet.settingsButtonHidden, true);

  const fields = () => driver.executeScript(`
    return Object.fromEntries(["publisher-display-name", "discovery-index-url", ...arguments[0]].map((id) => {
      const field = document.getElementById(id);
      return [id, [field.value, field.type]];
    }));`, STORAGE_FIELDS);
  const restored = {
    "publisher-display-name": [PUBLISHER, "text"],
    "discovery-index-url": [DEFAULT_INDEX, "text"],
    "hosted-storage-url": ["", "text"],
    "hosted-storage-token": ["", "password"],
    "backup-presign-url": ["", "text"],
    "backup-presign-token": ["", "password"],
  };
  assert.deepEqual(await fields(), restored);

  for (const summary of ["Publisher & backup", "Storage & discovery"]) await openGroup(summary);
  assert.deepEqual(await driver.executeScript(`return Array.from(document.querySelectorAll("#author-settings-panel > details"), (d) => d.open)`),
    [true, false, true, false, false, false, true]);
  // On wide windows the sheet has no empty sidebar column beside it: it is centred in the frame
  // and reaches the frame's lower edge.
  const settingsLayout = await screenshotWidths(driver, "settings-publisher-storage", FRAME_LAYOUT);
  assert.deepEqual(wideFrame(settingsLayout), [[1, true, 0], [1, true, 0]], JSON.stringify(settingsLayout));
  const typed = {
    "publisher-display-name": "Typed Name",
    "discovery-index-url": "https://index.example.net/",
    "hosted-storage-url": "https://storage.example.net/ruded/",
    "hosted-storage-token": "hosted-secret-e2e-7f3a",
    "backup-presign-url": "https://presign.example.net/",
    "backup-presign-token": "broker-secret-e2e-91c2",
  };
  for (const [id, text] of Object.entries(typed)) await type(driver, id, text);
  assert.deepEqual(Object.fromEntries(Object.entries(await fields()).map(([id, [value]]) => [id, value])), typed);
  assert.deepEqual(await driver.executeScript("return Object.keys(localStorage).sort()"),
    ["ruded-author-profile-v1", "ruded-author-setup-v1"]);

  // Closing returns to where the sheet was opened from: start-up showed no section, so the
  // dashboard's comics view.
  await click(driver, "close-author-settings");
  assert.deepEqual(await driver.executeScript(`return [document.getElementById("author-settings-panel").hidden,
    document.getElementById("author-dashboard").hidden, document.querySelector("[data-author-nav].active")?.getAttribute("data-author-nav")]`),
    [true, false, "comics"]);
  // The dashboard's navigation is the sidebar.
  const dashboardLayout = await screenshotWidths(driver, "author-dashboard-comics", FRAME_LAYOUT);
  assert.deepEqual(wideFrame(dashboardLayout).map(([columns, , short]) => [columns, short]), [[2, 0], [2, 0]],
    JSON.stringify(dashboardLayout));

  await app.stop();
  app = null;
  // The credentials were never written anywhere in the application's directories.
  for (const secret of [typed["hosted-storage-token"], typed["backup-presign-token"]]) {
    let found = "";
    try {
      found = execFileSync("grep", ["-rlaF", secret, process.env.XDG_DATA_HOME, process.env.XDG_CONFIG_HOME, process.env.XDG_CACHE_HOME]).toString();
    } catch (error) {
      assert.equal(error.status, 1, String(error));
    }
    assert.equal(found, "", `${secret} was stored`);
  }

  await startAndUnlock();
  await openSettings();
  assert.deepEqual(await fields(), restored);
});

test("team keys: native refusals shown as they come, a delegation created and listed, then revoked with a reason", async () => {
  await openGroup("Team keys");
  assert.deepEqual(await driver.executeScript(`
    return [Array.from(document.querySelectorAll('input[name="delegation-capability"]'), (box) => [box.value, box.checked, box.parentElement.textContent]),
            document.getElementById("delegation-valid-days").value]`),
    [[["signCatalog", true, "Sign catalog"], ["signChapter", true, "Sign chapters"], ["signOffer", false, "Sign offers"], ["issueAccess", false, "Issue access"]], "90"]);
  await recordCommands(driver);
  const setBoxes = (checked) => driver.executeScript(`
    document.querySelectorAll('input[name="delegation-capability"]').forEach((box, index) => { box.checked = arguments[0][index]; });`, checked);

  const key = ed25519PublicKeyHex();
  const refusals = [
    // [public key, days, boxes, what the page sends]
    ["not-a-key", "90", [true, true, false, false], { delegatePublicKey: "not-a-key", capabilities: ["signCatalog", "signChapter"], validDays: 90 }],
    [key, "90", [false, false, false, false], { delegatePublicKey: key, capabilities: [], validDays: 90 }],
    [key, "", [true, false, false, false], { delegatePublicKey: key, capabilities: ["signCatalog"], validDays: 0 }],
    [key, "3651", [true, false, false, false], { delegatePublicKey: key, capabilities: ["signCatalog"], validDays: 3651 }],
  ];
  const messages = [];
  for (const [publicKey, days, boxes, sent] of refusals) {
    await type(driver, "delegate-public-key", publicKey);
    await type(driver, "delegation-valid-days", days);
    await setBoxes(boxes);
    await createAndWait();
    const [text, error] = await delegationOutput();
    assert.equal(error, true, text);
    assert.ok(text !== "" && !text.startsWith("Error: "), text);
    assert.deepEqual((await recordedCommands(driver)).at(-1), ["create_delegation", sent]);
    // The page shows exactly what the command answered.
    const direct = await invoke(driver, "create_delegation", sent);
    assert.deepEqual([direct.ok, direct.error], [false, text]);
    messages.push(text);
  }
  assert.equal(messages[0], "The delegate public key is not valid hexadecimal.");
  assert.equal(messages[1], "Choose at least one delegation capability.");
  assert.equal(messages[2], "Delegations must remain valid for 1 to 3650 days.");
  assert.equal(messages[3], "Delegations must remain valid for 1 to 3650 days.");

  // Two delegations, the first for the longest term allowed.
  const secondKey = ed25519PublicKeyHex();
  await type(driver, "delegate-public-key", key);
  await type(driver, "delegation-valid-days", "3650");
  await setBoxes([true, true, true, false]);
  await createAndWait();
  const [created, createdError] = await delegationOutput();
  assert.equal(createdError, false, created);
  const stored = await invoke(driver, "list_delegations");
  assert.equal(stored.ok, true, JSON.stringify(stored));
  assert.equal(stored.value.length, 1);
  const first = stored.value[0];
  assert.deepEqual(Object.keys(first).sort(), ["capabilities", "delegatePublicKey", "expiresAt", "notBefore", "objectHash", "revoked"]);
  assert.deepEqual([first.delegatePublicKey, first.capabilities, first.revoked], [key, ["signCatalog", "signChapter", "signOffer"], false]);
  assert.equal(first.expiresAt - first.notBefore, 3650 * 86400);
  const [expiry, expiryDate] = await driver.executeScript(
    "const d = new Date(arguments[0] * 1000); return [d.toLocaleString(), d.toLocaleDateString()]", first.expiresAt);
  assert.equal(created, `Delegation ${first.objectHash}\nExpires ${expiry}`);
  assert.deepEqual(await listedDelegations(), [{
    tag: "article", className: "delegation-item", key,
    line: `signCatalog, signChapter, signOffer · expires ${expiryDate} · ${first.objectHash}`, buttons: ["Revoke"],
  }]);

  await type(driver, "delegate-public-key", secondKey);
  await type(driver, "delegation-valid-days", "90");
  await setBoxes([true, true, false, false]);
  await createAndWait();
  const both = (await invoke(driver, "list_delegations")).value;
  assert.equal(both.length, 2);
  const second = both.find((entry) => entry.delegatePublicKey === secondKey);
  assert.ok(second);
  let listed = await listedDelegations();
  assert.deepEqual(listed.map((item) => [item.key, item.buttons]), both.map((entry) => [entry.delegatePublicKey, ["Revoke"]]));

  // Revoking needs a reason: without one the native refusal shows and nothing changes.
  const firstIndex = both.findIndex((entry) => entry.objectHash === first.objectHash);
  const revokeButton = async () => reveal(driver, (await driver.findElements({ css: "#delegation-list .delegation-item button" }))[firstIndex]);
  await (await revokeButton()).click();
  await waitFor(driver, `document.getElementById("delegation-output").classList.contains("error")`, "the refusal");
  assert.deepEqual(await delegationOutput(), ["invalid protocol object: revocation reason must contain 1 to 256 bytes", true]);
  assert.deepEqual((await listedDelegations()).map((item) => item.buttons), [["Revoke"], ["Revoke"]]);
  await waitFor(driver, `Array.from(document.querySelectorAll("#delegation-list button")).every((b) => !b.disabled && b.textContent === "Revoke")`,
    "the button restored");

  // With a reason.
  await type(driver, "revocation-reason", "Left the studio");
  await (await revokeButton()).click();
  await waitFor(driver, `document.getElementById("delegation-output").textContent.startsWith("Revoked delegation ")`, "the revocation");
  assert.deepEqual(await delegationOutput(), [`Revoked delegation ${first.objectHash}`, false]);
  assert.deepEqual((await recordedCommands(driver)).filter(([name]) => name === "revoke_delegation"),
    [["revoke_delegation", { delegationHash: first.objectHash, reason: "" }],
     ["revoke_delegation", { delegationHash: first.objectHash, reason: "Left the studio" }]]);
  await waitFor(driver, `document.querySelectorAll("#delegation-list .delegation-item.revoked").length === 1`, "the refreshed list");
  listed = await listedDelegations();
  assert.deepEqual(listed.map((item) => [item.key, item.className, item.buttons]), both.map((entry) =>
    entry.objectHash === first.objectHash ? [key, "delegation-item revoked", []] : [secondKey, "delegation-item", ["Revoke"]]));
  await screenshotWidths(driver, "team-keys-listed");

  const again = await invoke(driver, "revoke_delegation", { delegationHash: first.objectHash, reason: "again" });
  assert.deepEqual([again.ok, again.error], [false, "The delegation is already revoked."]);
  const unknown = await invoke(driver, "revoke_delegation", { delegationHash: "0".repeat(64), reason: "x" });
  assert.deepEqual([unknown.ok, unknown.error], [false, "The delegation does not exist on this device."]);

});

test("the settings sheet opens at its top with its title focused, however far the view behind it was scrolled", async () => {
  await click(driver, "close-author-settings");
  const seen = [];
  // Narrow windows scroll the window, wide ones the main area.
  for (const width of [720, DEFAULT_SIZE.width]) {
    await setWidth(driver, width);
    await driver.executeScript(`document.querySelector('[data-author-nav="profile"]').click()`);
    const scrolled = await driver.executeScript(`const view = document.getElementById("view");
      view.scrollTop = view.scrollHeight; window.scrollTo(0, document.documentElement.scrollHeight);
      return Math.max(view.scrollTop, window.scrollY) > 100;`);
    await click(driver, "open-author-settings");
    const atTop = `(() => { const title = document.getElementById("author-settings-title").getBoundingClientRect();
      return document.getElementById("view").scrollTop === 0 && window.scrollY === 0 && title.top >= 0 && title.bottom <= innerHeight; })()`;
    let top = true;
    try {
      await waitFor(driver, atTop, "the sheet's top", 3000);
    } catch {
      top = false;
    }
    seen.push([width, scrolled, top, await driver.executeScript("return document.activeElement.id")]);
    await click(driver, "close-author-settings");
  }
  assert.deepEqual(seen, [[720, true, true, "author-settings-title"], [DEFAULT_SIZE.width, true, true, "author-settings-title"]]);
});
