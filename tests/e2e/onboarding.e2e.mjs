// Onboarding in the real window: a first start from the welcome screen to the open gate, with
// the recovery backup saved through the save dialog; later starts that unlock and resume by the
// progress key; a backup exported from the settings sheet; that backup imported on a device
// whose data directory and key store entry are gone; a start while the keyring is locked; starts
// on a session bus without a Secret Service and with no session bus, whose key-store screen
// says what to install; an account created while the keyring stays locked; and a vault whose
// key store entry is gone, opened once with its passphrase.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, readFileSync, rmSync, statSync, truncateSync, writeFileSync, closeSync, openSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { startApp, invoke, testHook, root } from "./harness.mjs";
import {
  click,
  reveal,
  type,
  screen,
  waitFor,
  waitForScreen,
  waitForIdle,
  waitForToast,
  storage,
  recordCommands,
  recordedCommands,
  recordedNames,
  screenshotWidths,
  utcDate,
  FRAME_LAYOUT,
  wideFrame,
} from "./pages.mjs";

const PROGRESS = "ruded-author-setup-v1";
const PROFILE = "ruded-author-profile-v1";
const DRAFTS = "ruded-author-drafts-v1";
const NATIVE_LIMIT = 2231435264;
const TRAIL = ["Welcome", "Your account", "Recovery", "Device lock"];
const DEVICE_LOCK = {
  title: "Protected by your device.",
  description:
    "Your system key store protects the unlock secret. Biometric unlock is not available on this device right now.",
};
// An older single-container backup is read whole; noise reads as one under another passphrase.
const NOT_A_BACKUP = "The backup or publisher passphrase is invalid.";
const VAULT_READY = "Publisher vault ready";
const KEY_STORE = {
  title: "Unlock your system key store.",
  description: "Ruded will not save your wallet secret in an unprotected file.",
  locked: "Unlock your system keyring and try again: The keyring holding the entry is locked",
};
const MIGRATION = {
  title: "One last vault unlock.",
  description:
    "Unlock your existing account once with its old passphrase. Ruded will keep it in device storage from now on. Your identity, wallet, and comics stay the same.",
};
const UNLOCK_ENTRY = ["service", process.env.RUDED_APP_IDENTIFIER, "user", "vault-unlock-v1"];
const KEYRING_LOCK = fileURLToPath(new URL("../support/keyring-lock", import.meta.url));
const KEYRING_BUS_CONF = fileURLToPath(new URL("../support/keyring-bus.conf", import.meta.url));
const NO_SECRET_SERVICE = "This system has no Secret Service to keep secrets in: install the package gnome-keyring, then try again.";
const NO_SESSION_BUS =
  "This system has no D-Bus session bus, which the key store needs: install the package dbus-user-session, then log out and back in.";
const PROMPT_CANCELLED =
  "The system keyring stayed locked: its unlock prompt was cancelled, so nothing was stored. Unlock the keyring and try again.";

let app;
let driver;
// What the runs hand on to later cases: the backups saved and their recovery keys.
const firstBackup = join(root, "first.zarvovault");
const settingsBackup = join(root, "settings.zarvovault");
let firstKey = "";
let settingsKey = "";
let delegationHash = "";

async function restart() {
  await app?.stop();
  app = await startApp();
  driver = app.driver;
}

// Restarts the application with `changes` in its environment (WebKitWebDriver hands its own to
// it), runs `work`, then stops it and puts the environment back; the caller starts it again.
async function withEnvironment(changes, work) {
  const saved = Object.fromEntries(Object.keys(changes).map((name) => [name, process.env[name]]));
  Object.assign(process.env, changes);
  try {
    await restart();
    await work();
  } finally {
    const stopping = app;
    app = null;
    await stopping?.stop();
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
}

// A session bus of its own with nothing on it: like the test keyring's, it activates nothing.
async function emptySessionBus() {
  const dir = mkdtempSync(join(root, "empty-bus-"));
  writeFileSync(join(dir, "bus.conf"), readFileSync(KEYRING_BUS_CONF, "utf8").replace("@SOCKET@", join(dir, "bus")));
  const daemon = spawn("dbus-daemon", ["--nofork", "--print-address=1", `--config-file=${join(dir, "bus.conf")}`],
    { stdio: ["ignore", "pipe", "inherit"] });
  const address = await new Promise((resolve, reject) => {
    let text = "";
    daemon.stdout.on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) resolve(text.slice(0, text.indexOf("\n")));
    });
    daemon.on("exit", (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
  return { address, stop: () => daemon.kill() };
}

// The key-store screen as a person reads it: the output's lines as rendered.
async function keyStoreLines() {
  return driver.executeScript(`return document.getElementById("setup-output").innerText.split("\\n")`);
}

// Locks or unlocks the test keyring's login collection, as the desktop's screen lock would.
function keyring(action) {
  execFileSync(KEYRING_LOCK, [action], { stdio: ["ignore", "inherit", "inherit"] });
}

function trailAt(step) {
  return TRAIL.map((label, index) => label + (index === step ? "*" : index < step ? "+" : ""));
}

// Nothing but the onboarding panel shows while the gate is closed.
async function visibleBesideThePanel() {
  return driver.executeScript(`
    const shown = (node) => node.getClientRects().length > 0 && getComputedStyle(node).visibility !== "hidden";
    const main = document.getElementById("view");
    return [
      ...Array.from(main.children).filter((child) => child.id !== "vault-setup" && shown(child)).map((child) => child.id || child.className),
      ...Array.from(document.querySelectorAll(".app-topbar button")).filter(shown).map((button) => button.id || button.className),
    ];`);
}

async function gateOpen() {
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  return driver.executeScript(`
    const panel = document.getElementById("vault-setup");
    return { panelHidden: panel.hidden, panelEmpty: panel.childElementCount === 0 };`);
}

// Start-up after the gate: the application status, the drafts and the chapter count answer,
// so the dashboard opens and the line says the vault is ready.
// Its last call is the delegation list.
async function startUpReachedDashboard() {
  await waitFor(driver, `document.getElementById("device-state").textContent === ${JSON.stringify(VAULT_READY)}
    && !document.getElementById("author-dashboard").hidden
    && (!window.__e2eCalls || window.__e2eCalls.some(([name]) => name === "list_delegations"))`,
    "the dashboard after start-up");
  return driver.executeScript(`return [document.getElementById("author-dashboard").hidden, document.getElementById("author-publishing").hidden]`);
}

// Chooses a file and a key on the import screen, presses "Import account" and answers the
// screen once the action has finished.
async function attemptImport(path, key) {
  if (path) await driver.findElement({ id: "setup-file" }).sendKeys(path);
  await type(driver, "setup-recovery-key", key);
  await click(driver, "setup-restore");
  await waitForIdle(driver);
  return screen(driver);
}

before(async () => {
  app = await startApp();
  driver = app.driver;
});

after(async () => {
  await app?.stop();
});

test("a new account while the keyring stays locked: the create screen says the unlock was cancelled", async () => {
  // First of all, while the keyring holds no entry of ours (so the locked keyring's probe finds
  // none and onboarding begins), on a data directory of its own that the later cases never see.
  const data = mkdtempSync(join(root, "locked-device-"));
  await app.stop();
  app = null;
  keyring("lock");
  try {
    await withEnvironment({ XDG_DATA_HOME: data }, async () => {
      await waitForScreen(driver, "Make room for your stories.");
      await click(driver, "setup-start");
      await waitForScreen(driver, "Start fresh. Or pick up here.");
      await click(driver, "setup-new");
      await waitForScreen(driver, "What should readers call you?");
      await type(driver, "setup-name", "Locked Studio");
      await click(driver, "setup-create");
      await waitForIdle(driver);
      const shown = await screen(driver);
      assert.deepEqual([shown.title, shown.output, shown.outputError], ["What should readers call you?", PROMPT_CANCELLED, true]);
      assert.deepEqual([await storage(driver, PROGRESS), await storage(driver, PROFILE)], [null, null]);
    });
  } finally {
    keyring("unlock");
    await restart();
  }
  await waitForScreen(driver, "Make room for your stories.");
});

test("a first start walks from the welcome screen through create, the recovery kit and the device lock to the open gate", async () => {
  let shown = await waitForScreen(driver, "Make room for your stories.");
  assert.equal(shown.description, "Publish your comics with your own identity and a built-in wallet. No login to remember.");
  assert.deepEqual(shown.trail, trailAt(0));
  assert.deepEqual(shown.buttons, ["setup-start:Get started"]);
  assert.equal(shown.gated, true);
  assert.equal(shown.focused, true);
  assert.deepEqual(await visibleBesideThePanel(), []);
  assert.equal(await driver.executeScript(`return document.querySelector(".setup-comic").getAttribute("aria-hidden")`), "true");
  assert.deepEqual(await driver.executeScript(`return Array.from(document.querySelectorAll(".setup-comic-panel"), (p) => Array.from(p.children, (line) => line.textContent))`),
    [["MAKE", "IT YOURS."], ["One device.", "Your own keys."]]);
  // No sideways scrolling at any width, and the setup column never wider than 560 px; on wide
  // windows it is centred in the frame, with no sidebar column beside it.
  const layout = await screenshotWidths(driver, "onboarding-welcome",
    `[document.getElementById("vault-setup").getBoundingClientRect().width <= 560, ${FRAME_LAYOUT}]`);
  assert.deepEqual(Object.values(layout).map(([sideways, [narrow]]) => [sideways, narrow]),
    [[false, true], [false, true], [false, true], [false, true]], JSON.stringify(layout));
  assert.deepEqual(wideFrame(layout, ([, frame]) => frame), [[1, true, 0], [1, true, 0]], JSON.stringify(layout));

  await recordCommands(driver);
  await click(driver, "setup-start");
  shown = await waitForScreen(driver, "Start fresh. Or pick up here.");
  assert.deepEqual(shown.trail, trailAt(1));
  assert.deepEqual(await driver.executeScript(`return Array.from(document.querySelectorAll(".setup-choice"), (b) => [b.id, Array.from(b.children, (line) => line.textContent)])`),
    [["setup-new", ["Create a new account", "New identity. A new wallet. All yours."]],
     ["setup-import", ["Import a recovery file", "Bring your existing account to this device."]]]);
  await click(driver, "setup-back");
  await waitForScreen(driver, "Make room for your stories.");
  await click(driver, "setup-start");
  await waitForScreen(driver, "Start fresh. Or pick up here.");
  await click(driver, "setup-new");
  shown = await waitForScreen(driver, "What should readers call you?");
  assert.deepEqual(shown.buttons, ["setup-back:Back", "setup-create:Create account"]);

  // A name of spaces only is refused by the page before any command.
  await type(driver, "setup-name", "    ");
  await click(driver, "setup-create");
  await waitForIdle(driver);
  shown = await screen(driver);
  assert.deepEqual([shown.title, shown.output, shown.outputError], ["What should readers call you?", "Error: Enter your publisher name to continue.", true]);
  assert.deepEqual(await recordedNames(driver), []);
  assert.deepEqual([await storage(driver, PROGRESS), await storage(driver, PROFILE)], [null, null]);

  await type(driver, "setup-name", "  Studio Nine  ");
  await click(driver, "setup-create");
  shown = await waitForScreen(driver, "Keep a way back in.");
  assert.deepEqual(await recordedNames(driver), ["prepare_device_vault", "create_publisher"]);
  assert.equal(await storage(driver, PROGRESS), "recovery");
  assert.deepEqual(JSON.parse(await storage(driver, PROFILE)), { publisherName: "Studio Nine" });
  assert.deepEqual(shown.trail, trailAt(2));
  // Outside the settings sheet there is no way around the backup.
  assert.deepEqual(shown.buttons, ["setup-export:Prepare recovery backup"]);

  await click(driver, "setup-export");
  shown = await waitForScreen(driver, "Save your recovery kit.");
  assert.equal(shown.description, "You need both the file and this key to restore. Ruded cannot recover a lost key for you.");
  firstKey = await driver.executeScript(`return document.getElementById("setup-key").value`);
  assert.match(firstKey, /^[0-9a-f]{64}$/);
  assert.equal(await driver.executeScript(`return document.getElementById("setup-key").readOnly`), true);
  const [, exported] = (await recordedCommands(driver)).at(-1);
  assert.equal(exported, null);
  await screenshotWidths(driver, "onboarding-recovery-kit");

  // A cancelled save dialog saves nothing and keeps the staged export for another try.
  assert.equal(await testHook(driver, { saveDialogAnswer: { cancel: true } }), true);
  await click(driver, "setup-save-file");
  assert.equal(await waitForToast(driver, "No file was saved. You can try again when ready."), false);
  await waitForIdle(driver);
  assert.equal(await testHook(driver, { saveDialogAnswer: { path: firstBackup } }), true);
  await click(driver, "setup-save-file");
  assert.equal(await waitForToast(driver, "Encrypted backup saved. You can save another copy if needed."), false);
  await waitForIdle(driver);
  const fileName = `ruded-publisher-${utcDate()}.zarvovault`;
  assert.deepEqual(await testHook(driver, { saveDialogRequests: true }), [fileName, fileName]);
  const saves = (await recordedCommands(driver)).filter(([name]) => name === "save_publisher_vault_export");
  assert.equal(saves.length, 2);
  assert.equal(saves[0][1].exportToken, saves[1][1].exportToken);
  assert.deepEqual(Object.keys(saves[0][1]), ["exportToken", "fileName"]);
  assert.equal(saves[0][1].fileName, fileName);
  assert.ok(statSync(firstBackup).size > 0);

  await click(driver, "setup-copy-key");
  assert.equal(await waitForToast(driver, "Recovery key copied. Keep it separate from the backup file."), false);

  // "Continue" follows the check box, whatever was saved.
  const continueDisabled = () => driver.executeScript(`return document.getElementById("setup-backup-done").disabled`);
  assert.equal(await continueDisabled(), true);
  await click(driver, "setup-key-saved");
  assert.equal(await continueDisabled(), false);
  await click(driver, "setup-key-saved");
  assert.equal(await continueDisabled(), true);
  await click(driver, "setup-key-saved");
  await click(driver, "setup-backup-done");
  shown = await waitForScreen(driver, DEVICE_LOCK.title);
  assert.equal(shown.description, DEVICE_LOCK.description);
  assert.deepEqual(shown.trail, trailAt(3));
  assert.deepEqual(shown.buttons, ["setup-finish:Go to dashboard"]);
  assert.equal(await storage(driver, PROGRESS), "protect");

  await click(driver, "setup-finish");
  assert.deepEqual(await gateOpen(), { panelHidden: true, panelEmpty: true });
  assert.equal(await storage(driver, PROGRESS), "complete");
  assert.deepEqual(await startUpReachedDashboard(), [false, true]);
  const names = await recordedNames(driver);
  const discards = (await recordedCommands(driver)).filter(([name]) => name === "discard_publisher_vault_export");
  assert.deepEqual(discards.map(([, args]) => args), [{ exportToken: saves[0][1].exportToken }]);
  assert.ok(names.indexOf("device_vault_status") > names.indexOf("export_publisher_vault"));
  // The staged export is released once the flow has completed (the discard is not awaited).
  await testHook(driver, { saveDialogAnswer: { path: join(root, "after-completion.zarvovault") } });
  const released = await invoke(driver, "save_publisher_vault_export", { exportToken: saves[0][1].exportToken, fileName });
  assert.equal(released.ok, false, JSON.stringify(released));
});

test("every later start shows Welcome back, and the unlock resumes where the progress key says", async () => {
  await restart();
  let shown = await waitForScreen(driver, "Welcome back.");
  assert.equal(shown.description, "Unlock your device vault to continue. Your account is already here; there is nothing to create again.");
  assert.deepEqual(shown.trail, []);
  assert.deepEqual(shown.buttons, ["setup-unlock:Unlock and continue", "setup-recovery-help:Cannot unlock?"]);
  assert.deepEqual(await visibleBesideThePanel(), []);

  await click(driver, "setup-recovery-help");
  shown = await waitForScreen(driver, "Keep your existing account safe.");
  assert.deepEqual([shown.trail, shown.buttons], [[], ["setup-back-to-unlock:Return to unlock"]]);
  await click(driver, "setup-back-to-unlock");
  await waitForScreen(driver, "Welcome back.");

  // "complete": straight through the gate.
  await recordCommands(driver);
  await click(driver, "setup-unlock");
  await gateOpen();
  // Past the gate the start-up reads the drafts and the chapter count, the dashboard lists the
  // stories, the wallet overview is read quietly, and start-up lists the delegations.
  await startUpReachedDashboard();
  assert.deepEqual(await recordedNames(driver),
    ["unlock_device_vault", "author_drafts", "author_chapter_count", "author_comic_summaries", "author_wallet_state",
      "list_delegations"]);

  // The other keys, each on a reload of the page (the native session stays unlocked, but the
  // unlock screen shows at every start).
  const cases = [
    ["protect", DEVICE_LOCK.title, "complete"],
    ["recovery", "Keep a way back in.", "recovery"],
    [null, "Keep a way back in.", null],
    ["something else", "Keep a way back in.", "something else"],
  ];
  for (const [progress, title, after] of cases) {
    await driver.executeScript(
      "if (arguments[0] === null) localStorage.removeItem(arguments[1]); else localStorage.setItem(arguments[1], arguments[0]); location.reload()",
      progress, PROGRESS);
    await waitForScreen(driver, "Welcome back.");
    await click(driver, "setup-unlock");
    shown = await waitForScreen(driver, title);
    if (title === DEVICE_LOCK.title) {
      assert.deepEqual(shown.trail, trailAt(3));
      await click(driver, "setup-finish");
      await gateOpen();
    } else {
      assert.deepEqual(shown.buttons, ["setup-export:Prepare recovery backup"], String(progress));
    }
    assert.equal(await storage(driver, PROGRESS), after, String(progress));
  }
  await driver.executeScript("localStorage.setItem(arguments[0], 'complete'); location.reload()", PROGRESS);
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await gateOpen();
  // Start-up's calls end here, not in the next case's recording.
  await startUpReachedDashboard();
});

test("the settings sheet exports a new backup, and cancelling its first screen exports nothing", async () => {
  // A delegation made now travels in this backup and shows that the import restored it.
  const delegation = await invoke(driver, "create_delegation", {
    delegatePublicKey: "ab".repeat(32), capabilities: ["signCatalog"], validDays: 30,
  });
  assert.equal(delegation.ok, true, JSON.stringify(delegation));
  delegationHash = delegation.value.objectHash;

  await driver.executeScript(`document.getElementById("open-author-settings").click()`);
  await waitFor(driver, `!document.getElementById("author-settings-panel").hidden`, "the settings sheet");
  await (await reveal(driver, await driver.findElement({ css: "#advanced-settings > summary" }))).click();
  await recordCommands(driver);

  await click(driver, "export-publisher");
  let shown = await waitForScreen(driver, "Keep a way back in.");
  assert.deepEqual(shown.buttons, ["setup-export:Prepare recovery backup", "setup-cancel:Cancel"]);
  assert.equal(await driver.executeScript(`return getComputedStyle(document.getElementById("author-settings-panel")).display`), "none");
  await click(driver, "setup-cancel");
  await gateOpen();
  assert.deepEqual(await recordedNames(driver), []);
  assert.equal(await driver.executeScript(`return getComputedStyle(document.getElementById("author-settings-panel")).display !== "none"`), true);

  await click(driver, "export-publisher");
  await waitForScreen(driver, "Keep a way back in.");
  await click(driver, "setup-export");
  await waitForScreen(driver, "Save your recovery kit.");
  settingsKey = await driver.executeScript(`return document.getElementById("setup-key").value`);
  assert.match(settingsKey, /^[0-9a-f]{64}$/);
  assert.notEqual(settingsKey, firstKey);
  await testHook(driver, { saveDialogAnswer: { path: settingsBackup } });
  await click(driver, "setup-save-file");
  await waitForToast(driver, "Encrypted backup saved. You can save another copy if needed.");
  await waitForIdle(driver);
  await click(driver, "setup-key-saved");
  await click(driver, "setup-backup-done");
  await gateOpen();
  assert.equal(await waitForToast(driver, "Publisher recovery backup saved. Keep its recovery key separate."), false);
  assert.equal(await storage(driver, PROGRESS), "complete");
  assert.deepEqual((await recordedNames(driver)).filter((name) => name.includes("export")),
    ["export_publisher_vault", "save_publisher_vault_export", "discard_publisher_vault_export"]);
  assert.ok(statSync(settingsBackup).size > 0);
});

test("on a device without its data or key store entry, the saved backup is imported after an oversized file, a file that is no backup and a wrong key", async () => {
  await app.stop();
  app = null;
  rmSync(join(process.env.XDG_DATA_HOME, process.env.RUDED_APP_IDENTIFIER), { recursive: true, force: true });
  execFileSync("secret-tool", ["clear", ...UNLOCK_ENTRY]);
  await restart();
  await waitForScreen(driver, "Make room for your stories.");
  assert.deepEqual((await invoke(driver, "device_vault_status")).value,
    { configured: false, protected: false, canProtect: false, vaultExists: false });
  await driver.executeScript("localStorage.setItem(arguments[0], '[]')", DRAFTS);
  await click(driver, "setup-start");
  await waitForScreen(driver, "Start fresh. Or pick up here.");
  await click(driver, "setup-import");
  let shown = await waitForScreen(driver, "Bring your account with you.");
  assert.deepEqual(shown.buttons, ["setup-back:Back", "setup-restore:Import account"]);
  assert.deepEqual(shown.trail, trailAt(1));
  await screenshotWidths(driver, "onboarding-import");
  await recordCommands(driver);

  // One byte over the native limit, without writing 2 GiB: a sparse file.
  const huge = join(root, "huge.zarvovault");
  closeSync(openSync(huge, "w"));
  truncateSync(huge, NATIVE_LIMIT + 1);
  shown = await attemptImport(huge, settingsKey);
  assert.deepEqual([shown.title, shown.output, shown.outputError],
    ["Bring your account with you.", "Error: Choose a recovery file up to 2128 MiB.", true]);
  assert.deepEqual(await recordedNames(driver), ["publisher_backup_limit"]);
  rmSync(huge);

  // A file of 1 MiB and one byte that is no backup: staged in slices of 512 KiB, 512 KiB and
  // one byte, byte for byte, then refused by the native side and discarded.
  const notBackup = join(root, "not-a-backup.zarvovault");
  const noise = randomBytes(1048577);
  writeFileSync(notBackup, noise);
  await recordCommands(driver);
  shown = await attemptImport(notBackup, settingsKey);
  const noiseCalls = await recordedCommands(driver);
  const noiseStages = noiseCalls.filter(([name]) => name === "stage_publisher_vault_chunk").map(([, args]) => Buffer.from(args.chunkBase64, "base64"));
  assert.deepEqual(noiseStages.map((chunk) => chunk.length), [524288, 524288, 1]);
  assert.deepEqual(Buffer.concat(noiseStages), noise);
  assert.deepEqual([shown.title, shown.output, shown.outputError], ["Bring your account with you.", NOT_A_BACKUP, true]);
  assert.equal(noiseCalls.at(-1)[0], "discard_publisher_vault_import");
  rmSync(notBackup);

  // A wrong key: the native sentence, the token discarded, the fields as they were.
  // The key of the first backup: a real key, but not this file's.
  const wrongKey = firstKey;
  await recordCommands(driver);
  shown = await attemptImport(settingsBackup, wrongKey);
  const calls = await recordedCommands(driver);
  const names = calls.map(([name]) => name);
  assert.equal(shown.title, "Bring your account with you.");
  assert.equal(shown.outputError, true);
  assert.equal(shown.output, "streaming vault authentication failed");
  const importCall = calls.find(([name]) => name === "import_publisher_vault");
  assert.ok(importCall, names.join());
  assert.deepEqual(await driver.executeScript(`
    const file = document.getElementById("setup-file").files[0];
    return [file && file.name, document.getElementById("setup-recovery-key").value];`), ["settings.zarvovault", wrongKey]);

  // Staged in order, in slices of 512 KiB, the exact bytes of the file; then discarded.
  const bytes = readFileSync(settingsBackup);
  const stages = calls.filter(([name]) => name === "stage_publisher_vault_chunk");
  const token = importCall[1].importToken;
  assert.deepEqual(names, ["publisher_backup_limit", "begin_publisher_vault_import",
    ...stages.map(() => "stage_publisher_vault_chunk"), "import_publisher_vault", "discard_publisher_vault_import"]);
  assert.equal(stages.length, Math.ceil(bytes.length / 524288));
  assert.ok(stages.every(([, args]) => args.importToken === token && Object.keys(args).join() === "importToken,chunkBase64"));
  assert.deepEqual(Buffer.concat(stages.map(([, args]) => Buffer.from(args.chunkBase64, "base64"))), bytes);
  assert.deepEqual(importCall[1], { importToken: token, passphrase: wrongKey });
  assert.deepEqual(calls.at(-1), ["discard_publisher_vault_import", { importToken: token }]);
  assert.equal(await storage(driver, DRAFTS), "[]");

  // The right key, with the fields otherwise as they were: a new import token, then the lock.
  await recordCommands(driver);
  shown = await attemptImport(null, settingsKey);
  assert.equal(shown.title, DEVICE_LOCK.title);
  const retry = await recordedCommands(driver);
  const retryToken = retry.find(([name]) => name === "import_publisher_vault")[1].importToken;
  assert.notEqual(retryToken, token);
  assert.ok(!retry.some(([name]) => name === "discard_publisher_vault_import"));
  assert.equal(await storage(driver, PROGRESS), "protect");
  assert.equal(await storage(driver, DRAFTS), null);
  await click(driver, "setup-finish");
  await gateOpen();
  assert.equal(await storage(driver, PROGRESS), "complete");
  assert.deepEqual((await invoke(driver, "device_vault_status")).value,
    { configured: true, protected: false, canProtect: false, vaultExists: true });

  // The restored publisher is the one that exported: its delegation came back with it.
  const listed = await invoke(driver, "list_delegations");
  assert.equal(listed.ok, true, JSON.stringify(listed));
  assert.deepEqual(listed.value.map((entry) => entry.objectHash), [delegationHash]);

  // The settings sheet's restore runs the same screen, with "Back" leading back to the sheet;
  // over the identity now on the device the native side refuses any backup.
  await driver.executeScript(`document.getElementById("open-author-settings").click()`);
  await (await reveal(driver, await driver.findElement({ css: "#advanced-settings > summary" }))).click();
  await click(driver, "import-publisher");
  shown = await waitForScreen(driver, "Bring your account with you.");
  assert.deepEqual(shown.buttons, ["setup-back:Back", "setup-restore:Import account"]);
  await recordCommands(driver);
  shown = await attemptImport(settingsBackup, settingsKey);
  assert.deepEqual([shown.title, shown.output, shown.outputError],
    ["Bring your account with you.", "A publisher identity already exists on this device.", true]);
  const settingsNames = await recordedNames(driver);
  assert.ok(!settingsNames.includes("unlock_device_vault"), settingsNames.join());
  assert.equal(settingsNames.at(-1), "discard_publisher_vault_import");
  await click(driver, "setup-back");
  await gateOpen();
  assert.equal(await driver.executeScript(`return getComputedStyle(document.getElementById("author-settings-panel")).display !== "none"`), true);
  assert.equal(await storage(driver, PROGRESS), "complete");
  assert.deepEqual((await invoke(driver, "list_delegations")).value.map((entry) => entry.objectHash), [delegationHash]);

  // And it unlocks on the next start, from the key store entry the restore wrote, with the
  // restored records in place.
  await restart();
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await gateOpen();
  assert.deepEqual((await invoke(driver, "list_delegations")).value.map((entry) => [entry.objectHash, entry.revoked]),
    [[delegationHash, false]]);
});

test("a locked key store at start shows the key-store screen, and Try again reloads until the keyring is unlocked", async () => {
  await app.stop();
  app = null;
  keyring("lock");
  try {
    await restart();
    let shown = await waitForScreen(driver, KEY_STORE.title);
    assert.deepEqual(shown, {
      gated: true, shown: true, title: KEY_STORE.title, description: KEY_STORE.description, trail: trailAt(3),
      buttons: ["setup-retry:Try again"], output: KEY_STORE.locked, outputError: true, focused: true,
    });
    assert.equal(await driver.executeScript(`return document.querySelector("#vault-setup .setup-content").childElementCount`), 0);
    assert.deepEqual(await visibleBesideThePanel(), []);
    assert.deepEqual(Object.values(await screenshotWidths(driver, "onboarding-key-store")).map(([sideways]) => sideways),
      [false, false, false, false]);

    // Still locked: the reloaded page reads the status again and lands on the same screen.
    await driver.executeScript("window.__beforeRetry = true");
    await click(driver, "setup-retry");
    await waitFor(driver, `window.__beforeRetry === undefined && document.readyState === "complete"`, "the page to reload");
    shown = await waitForScreen(driver, KEY_STORE.title);
    assert.deepEqual([shown.output, shown.outputError], [KEY_STORE.locked, true]);
  } finally {
    keyring("unlock");
  }

  await driver.executeScript("window.__beforeRetry = true");
  await click(driver, "setup-retry");
  await waitFor(driver, `window.__beforeRetry === undefined`, "the page to reload");
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await gateOpen();
});

test("without a Secret Service, or without a session bus, the key-store screen says what to install", async () => {
  const bus = await emptySessionBus();
  try {
    await withEnvironment({ DBUS_SESSION_BUS_ADDRESS: bus.address }, async () => {
      const shown = await waitForScreen(driver, KEY_STORE.title);
      assert.deepEqual([shown.description, shown.trail, shown.buttons, shown.outputError],
        [KEY_STORE.description, trailAt(3), ["setup-retry:Try again"], true]);
      assert.deepEqual(await keyStoreLines(), [
        "Couldn't reach the Secret Service: The name org.freedesktop.secrets was not provided by any .service files",
        NO_SECRET_SERVICE,
      ]);
      assert.deepEqual(Object.values(await screenshotWidths(driver, "onboarding-key-store-missing")).map(([sideways]) => sideways),
        [false, false, false, false]);
    });
    await withEnvironment({ DBUS_SESSION_BUS_ADDRESS: `unix:path=${join(root, "no-session-bus")}` }, async () => {
      const shown = await waitForScreen(driver, KEY_STORE.title);
      assert.deepEqual([shown.description, shown.buttons, shown.outputError], [KEY_STORE.description, ["setup-retry:Try again"], true]);
      const lines = await keyStoreLines();
      assert.equal(lines.length, 2, JSON.stringify(lines));
      assert.match(lines[0], /^Couldn't reach the Secret Service: /);
      assert.equal(lines[1], NO_SESSION_BUS);
      await screenshotWidths(driver, "onboarding-key-store-no-bus");
    });
  } finally {
    bus.stop();
    await restart();
  }
  await waitForScreen(driver, "Welcome back.");
});

test("a vault without its key store entry unlocks once in the migration form, then resumes by the progress key", async () => {
  // The vault stays; device storage loses its entry. The secret the vault was sealed with is
  // the passphrase that must open it.
  const lookup = () => {
    try {
      return execFileSync("secret-tool", ["lookup", ...UNLOCK_ENTRY], { encoding: "utf8" });
    } catch {
      return null;
    }
  };
  const passphrase = lookup();
  assert.match(passphrase, /^[0-9a-f]{64}$/);
  execFileSync("secret-tool", ["clear", ...UNLOCK_ENTRY]);
  await restart();
  let shown = await waitForScreen(driver, MIGRATION.title);
  assert.deepEqual([shown.description, shown.trail, shown.buttons, shown.output],
    [MIGRATION.description, [], ["setup-unlock:Unlock and continue", "setup-recovery-help:Cannot unlock?"], null]);
  assert.deepEqual(await driver.executeScript(`
    const field = document.getElementById("setup-old-passphrase");
    return [field.closest("label").firstChild.textContent, field.type, field.autocomplete, field.value];`),
  ["Existing vault passphrase", "password", "current-password", ""]);
  assert.deepEqual((await invoke(driver, "device_vault_status")).value,
    { configured: false, protected: false, canProtect: false, vaultExists: true });
  assert.deepEqual(Object.values(await screenshotWidths(driver, "onboarding-migration")).map(([sideways]) => sideways),
    [false, false, false, false]);

  // The help screen leads back to the same form.
  await click(driver, "setup-recovery-help");
  await waitForScreen(driver, "Keep your existing account safe.");
  await click(driver, "setup-back-to-unlock");
  await waitForScreen(driver, MIGRATION.title);

  // A wrong passphrase: the native sentence, the typed text kept, nothing stored.
  await recordCommands(driver);
  await type(driver, "setup-old-passphrase", "not the vault passphrase");
  await click(driver, "setup-unlock");
  await waitForIdle(driver);
  shown = await screen(driver);
  assert.deepEqual([shown.title, shown.output, shown.outputError],
    [MIGRATION.title, "The publisher passphrase is incorrect.", true]);
  assert.deepEqual(await recordedCommands(driver), [["migrate_device_vault", { passphrase: "not the vault passphrase" }]]);
  assert.equal(await driver.executeScript(`return document.getElementById("setup-old-passphrase").value`), "not the vault passphrase");
  assert.equal(lookup(), null);

  // The right one, under each progress key, each time after the entry is gone again.
  const cases = [
    ["recovery", "Keep a way back in."],
    ["protect", DEVICE_LOCK.title],
    ["complete", null],
  ];
  for (const [index, [progress, title]] of cases.entries()) {
    if (index > 0) {
      execFileSync("secret-tool", ["clear", ...UNLOCK_ENTRY]);
      await driver.executeScript("location.reload()");
      await waitForScreen(driver, MIGRATION.title);
    }
    await driver.executeScript("localStorage.setItem(arguments[0], arguments[1])", PROGRESS, progress);
    await recordCommands(driver);
    await type(driver, "setup-old-passphrase", passphrase);
    await click(driver, "setup-unlock");
    if (title) await waitForScreen(driver, title);
    else await gateOpen();
    const calls = await recordedCommands(driver);
    assert.deepEqual(calls.slice(0, 1), [["migrate_device_vault", { passphrase }]], progress);
    assert.equal(lookup(), passphrase, progress);
  }
  assert.equal(await storage(driver, PROGRESS), "complete");

  // Device storage now holds the passphrase: the next start is the normal unlock.
  await driver.executeScript("location.reload()");
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await gateOpen();
  assert.deepEqual((await invoke(driver, "list_delegations")).value.map((entry) => entry.objectHash), [delegationHash]);
});

// What has the focus, as a person meets it: the shown screen's title, a control by its id, or
// the element's tag.
const FOCUSED = `(() => {
  const active = document.activeElement;
  if (active && active === document.querySelector("#vault-setup:not([hidden]) header.setup-heading h1")) return "title";
  return active ? (active.id ? "#" + active.id : active.tagName.toLowerCase()) : null;
})()`;

test("after every action the focus lands on the new screen's title once the panel takes input; Enter submits the name", async () => {
  await app.stop();
  app = null;
  rmSync(join(process.env.XDG_DATA_HOME, process.env.RUDED_APP_IDENTIFIER), { recursive: true, force: true });
  try {
    execFileSync("secret-tool", ["clear", ...UNLOCK_ENTRY]);
  } catch {
    // No entry to clear when this case runs alone.
  }
  await restart();
  await waitForScreen(driver, "Make room for your stories.");
  const enter = (id) => async () => (await driver.findElement({ id })).sendKeys("\uE007");
  const tap = (id) => () => click(driver, id);
  const script = (text) => () => driver.executeScript(text);
  const openSection = script(`document.querySelector("#advanced-settings").open = true`);
  // [what the person does, the screen it leads to (null: the gate opens, or no screen), where the focus is]
  const cases = [
    [tap("setup-start"), "Start fresh. Or pick up here.", "title"],
    [tap("setup-back"), "Make room for your stories.", "title"],
    [tap("setup-start"), "Start fresh. Or pick up here.", "title"],
    [tap("setup-import"), "Bring your account with you.", "title"],
    [tap("setup-back"), "Start fresh. Or pick up here.", "title"],
    [tap("setup-new"), "What should readers call you?", "title"],
    // A refused name keeps the screen; the focus goes back to the field.
    [enter("setup-name"), "What should readers call you?", "#setup-name"],
    [async () => { await type(driver, "setup-name", "Focus Studio"); await enter("setup-name")(); }, "Keep a way back in.", "title"],
    [tap("setup-export"), "Save your recovery kit.", "title"],
    [async () => { await click(driver, "setup-key-saved"); await click(driver, "setup-backup-done"); }, DEVICE_LOCK.title, "title"],
    [tap("setup-finish"), null, "#view"],
    [async () => {
      await waitFor(driver, `!document.getElementById("open-author-settings").hidden`, "start-up to offer the settings");
      await click(driver, "open-author-settings");
    }, null, "#author-settings-title"],
    [async () => { await openSection(); await click(driver, "export-publisher"); }, "Keep a way back in.", "title"],
    [tap("setup-cancel"), null, "#export-publisher"],
    [script("location.reload()"), "Welcome back.", "title"],
    [tap("setup-recovery-help"), "Keep your existing account safe.", "title"],
    [tap("setup-back-to-unlock"), "Welcome back.", "title"],
    [tap("setup-unlock"), null, "#view"],
  ];
  const seen = [];
  for (const [act, title] of cases) {
    try {
      await act();
      if (title) await waitForScreen(driver, title);
      else await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
      await waitForIdle(driver);
    } catch (error) {
      error.message += `; the focus so far: ${JSON.stringify(seen)}`;
      throw error;
    }
    seen.push([title, await driver.executeScript(`return ${FOCUSED}`)]);
  }
  assert.deepEqual(seen, cases.map(([, title, focus]) => [title, focus]));
  assert.deepEqual(JSON.parse(await storage(driver, PROFILE)), { publisherName: "Focus Studio" });
});
