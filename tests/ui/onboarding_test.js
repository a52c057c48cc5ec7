// Onboarding: the gate, the create and import flows, the recovery kit, the device lock, the
// returning user's unlock and the three settings actions.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { loadPage, until, settle, plain } = require("./support/page");

const PROGRESS = "ruded-author-setup-v1";
const PROFILE = "ruded-author-profile-v1";
const DRAFTS = "ruded-author-drafts-v1";
const FRESH = { vaultExists: false, configured: false, protected: false, canProtect: false };
const EXISTING = { vaultExists: true, configured: true, protected: false, canProtect: false };
const EXPORT = { exportToken: "e".repeat(64), size: 4096, recoveryKey: "rk1-QK7D-M3TA-W9XE" };

function handlersFor(status, extra = {}) {
  return {
    device_vault_status: () => status,
    prepare_device_vault: () => null,
    create_publisher: () => ({ publisherId: "p".repeat(64), rootPublicKey: "r".repeat(64), paymentWalletAddress: "0x1" }),
    unlock_device_vault: () => null,
    migrate_device_vault: () => null,
    protect_device_vault: () => null,
    export_publisher_vault: () => EXPORT,
    save_publisher_vault_export: () => true,
    discard_publisher_vault_export: () => null,
    publisher_backup_limit: () => 2231435264,
    begin_publisher_vault_import: () => "i".repeat(64),
    stage_publisher_vault_chunk: () => 0,
    import_publisher_vault: () => ({ publisherId: "p".repeat(64) }),
    discard_publisher_vault_import: () => null,
    ...extra,
  };
}

// The onboarding script on the author page, without the author page's own script.
function onboardingPage(handlers, options = {}) {
  const clipboard = [];
  const page = loadPage({
    scripts: ["common.js", "onboarding.js"],
    handlers,
    ...options,
    before: (window) => {
      Object.defineProperty(window.navigator, "clipboard", {
        value: { writeText: async (text) => clipboard.push(text) },
        configurable: true,
      });
      if (options.before) options.before(window);
    },
  });
  page.clipboard = clipboard;
  page.title = () => page.$("#vault-setup h1")?.textContent;
  page.output = () => page.byId("setup-output");
  page.click = (id) => {
    const element = page.byId(id);
    assert.ok(element, `#${id} is on screen`);
    element.click();
  };
  page.screen = (title) => until(() => page.title() === title, `screen "${title}"`);
  page.gated = () => page.document.body.classList.contains("vault-gated");
  page.storage = (key) => page.window.localStorage.getItem(key);
  return page;
}

// Starts onboarding on a fresh device and walks from the welcome screen through the choice.
async function toChoice(page, choiceId, title) {
  page.window.RudedOnboarding.start();
  await page.screen("Make room for your stories.");
  page.click("setup-start");
  await page.screen("Start fresh. Or pick up here.");
  page.click(choiceId);
  await page.screen(title);
}

function setFiles(page, files) {
  Object.defineProperty(page.byId("setup-file"), "files", { value: files, configurable: true });
}

function utcToday() {
  return new Date().toISOString().slice(0, 10);
}

test("a new author goes from welcome to the dashboard and the progress key follows", async (t) => {
  let releaseCreate;
  const page = onboardingPage(
    handlersFor(FRESH, {
      create_publisher: () =>
        new Promise((resolve) => {
          releaseCreate = resolve;
        }),
    })
  );
  t.after(page.close);
  let started = false;
  page.window.RudedOnboarding.start().then(() => {
    started = true;
  });
  await page.screen("Make room for your stories.");
  assert.ok(page.gated());
  const panel = page.byId("vault-setup");
  assert.equal(panel.parentElement, page.byId("view"));
  assert.equal(page.byId("view").firstElementChild, panel);
  assert.equal(panel.getAttribute("aria-label"), "Device setup");
  assert.deepEqual(
    Array.from(panel.querySelectorAll(".setup-trail span"), (span) => [span.textContent, span.className]),
    [
      ["Welcome", "current"],
      ["Your account", ""],
      ["Recovery", ""],
      ["Device lock", ""],
    ]
  );
  assert.equal(page.document.activeElement, page.$("#vault-setup h1"), "focus on the title");

  page.click("setup-start");
  await page.screen("Start fresh. Or pick up here.");
  page.click("setup-new");
  await page.screen("What should readers call you?");
  assert.equal(page.byId("setup-name").maxLength, 120);

  // A name of only spaces fails before any command.
  page.byId("setup-name").value = "   ";
  page.click("setup-create");
  await until(() => page.output().textContent === "Error: Enter your publisher name to continue.");
  assert.ok(page.output().classList.contains("error"));
  assert.deepEqual(page.bridge.names(), ["device_vault_status"]);

  page.byId("setup-name").value = "  Ink Harbor ";
  page.click("setup-create");
  await until(() => releaseCreate);
  const busyButton = page.byId("setup-create");
  assert.equal(busyButton.textContent, "Please wait...");
  assert.ok(busyButton.disabled);
  assert.ok(panel.hasAttribute("inert"));
  assert.equal(page.storage(PROFILE), null, "nothing stored before the identity exists");
  releaseCreate({});
  await page.screen("Keep a way back in.");
  assert.ok(!panel.hasAttribute("inert"));
  assert.deepEqual(JSON.parse(page.storage(PROFILE)), { publisherName: "Ink Harbor" });
  assert.equal(page.storage(PROGRESS), "recovery");
  assert.deepEqual(page.bridge.names().slice(1), ["prepare_device_vault", "create_publisher"]);

  page.click("setup-export");
  await page.screen("Save your recovery kit.");
  assert.equal(page.byId("setup-key").value, EXPORT.recoveryKey);
  assert.ok(page.byId("setup-key").readOnly);
  const done = page.byId("setup-backup-done");
  assert.ok(done.disabled, "Continue waits for the check box");
  const box = page.byId("setup-key-saved");
  box.checked = true;
  box.dispatchEvent(new page.window.Event("change"));
  assert.ok(!done.disabled);
  box.checked = false;
  box.dispatchEvent(new page.window.Event("change"));
  assert.ok(done.disabled, "clearing the box disables it again");

  page.bridge.handlers.save_publisher_vault_export = () => false;
  page.click("setup-save-file");
  await until(() => page.byId("toast").textContent === "No file was saved. You can try again when ready.");
  await until(() => page.byId("setup-save-file").textContent === "Save encrypted file");
  page.bridge.handlers.save_publisher_vault_export = () => true;
  page.click("setup-save-file");
  await until(() => page.byId("toast").textContent === "Encrypted backup saved. You can save another copy if needed.");
  const saves = page.bridge.callsOf("save_publisher_vault_export");
  assert.deepEqual(saves[1].args, { exportToken: EXPORT.exportToken, fileName: `ruded-publisher-${utcToday()}.zarvovault` });

  await until(() => !page.byId("setup-copy-key").disabled);
  page.click("setup-copy-key");
  await until(() => page.clipboard.length === 1);
  assert.deepEqual(page.clipboard, [EXPORT.recoveryKey]);
  await until(() => page.byId("toast").textContent === "Recovery key copied. Keep it separate from the backup file.");

  box.checked = true;
  box.dispatchEvent(new page.window.Event("change"));
  await until(() => !page.byId("setup-copy-key").disabled);
  page.click("setup-backup-done");
  await page.screen("Protected by your device.");
  assert.equal(page.storage(PROGRESS), "protect");
  assert.equal(
    page.$("#vault-setup .setup-heading p").textContent,
    "Your system key store protects the unlock secret. Biometric unlock is not available on this device right now."
  );
  assert.equal(page.$("#vault-setup .setup-trail .current").textContent, "Device lock");
  assert.equal(page.byId("setup-finish").textContent, "Go to dashboard");
  assert.ok(!started);

  page.click("setup-finish");
  await until(() => started, "start() resolves on completion");
  assert.ok(!page.gated());
  assert.ok(panel.hidden);
  assert.equal(panel.children.length, 0);
  assert.equal(page.storage(PROGRESS), "complete");
  await settle();
  assert.deepEqual(plain(page.bridge.callsOf("discard_publisher_vault_export").map((call) => call.args)), [
    { exportToken: EXPORT.exportToken },
  ]);
});

test("a failed create stays on its screen and writes nothing", async (t) => {
  const page = onboardingPage(
    handlersFor(FRESH, {
      create_publisher: () => {
        throw "The device vault could not store its unlock secret.";
      },
    })
  );
  t.after(page.close);
  await toChoice(page, "setup-new", "What should readers call you?");
  page.byId("setup-name").value = "Ink Harbor";
  page.click("setup-create");
  await until(() => page.output().textContent === "The device vault could not store its unlock secret.");
  assert.equal(page.title(), "What should readers call you?");
  assert.equal(page.byId("setup-create").textContent, "Create account");
  assert.equal(page.storage(PROFILE), null);
  assert.equal(page.storage(PROGRESS), null);
});

test("the device lock offers device unlock when the key store can protect", async (t) => {
  const status = { ...EXISTING, canProtect: true };
  const page = onboardingPage(handlersFor(status), { storage: { [PROGRESS]: "protect" } });
  t.after(page.close);
  let started = false;
  page.window.RudedOnboarding.start().then(() => (started = true));
  await page.screen("Welcome back.");
  page.click("setup-unlock");
  await page.screen("Make it yours to unlock.");
  assert.equal(page.$("#vault-setup .setup-heading p").textContent, "Use a strong fingerprint, face, or your device PIN to unlock each new Ruded session.");
  assert.equal(page.byId("setup-skip-lock").textContent, "Use device storage only");
  page.click("setup-protect");
  await until(() => started);
  assert.deepEqual(page.bridge.names(), ["device_vault_status", "unlock_device_vault", "device_vault_status", "protect_device_vault"]);
  assert.equal(page.storage(PROGRESS), "complete");
});

test("a returning author unlocks and resumes by the progress key", async (t) => {
  const cases = [
    ["complete", null],
    ["protect", "Protected by your device."],
    ["recovery", "Keep a way back in."],
    [undefined, "Keep a way back in."],
  ];
  for (const [progress, expected] of cases) {
    const storage = progress ? { [PROGRESS]: progress } : {};
    const page = onboardingPage(handlersFor(EXISTING), { storage });
    let started = false;
    page.window.RudedOnboarding.start().then(() => (started = true));
    await page.screen("Welcome back.");
    assert.equal(page.byId("vault-setup").querySelector(".setup-trail"), null, "the trail is hidden");
    assert.equal(page.$("#vault-setup .setup-note").textContent, "Use your device security to open your existing account.");
    page.click("setup-unlock");
    if (expected === null) {
      await until(() => started, `progress ${progress}: dashboard`);
    } else {
      await page.screen(expected);
      assert.ok(!started && page.gated(), `progress ${progress}: gate still closed`);
    }
    assert.equal(page.bridge.callsOf("unlock_device_vault").length, 1);
    page.close();
  }
});

test("a vault from before device storage unlocks once with its old passphrase", async (t) => {
  const page = onboardingPage(handlersFor({ vaultExists: true, configured: false, protected: false, canProtect: false }), {
    storage: { [PROGRESS]: "complete" },
  });
  t.after(page.close);
  let started = false;
  page.window.RudedOnboarding.start().then(() => (started = true));
  await page.screen("One last vault unlock.");
  const field = page.byId("setup-old-passphrase");
  assert.equal(field.type, "password");
  assert.equal(field.getAttribute("autocomplete"), "current-password");

  page.click("setup-recovery-help");
  await page.screen("Keep your existing account safe.");
  assert.match(page.$("#vault-setup .setup-note").textContent, /^Restore on another device firstInstall Ruded there/);
  page.click("setup-back-to-unlock");
  await page.screen("One last vault unlock.");

  page.byId("setup-old-passphrase").value = " old passphrase ";
  page.click("setup-unlock");
  await until(() => started);
  assert.deepEqual(plain(page.bridge.callsOf("migrate_device_vault")[0].args), { passphrase: " old passphrase " });
  assert.equal(page.bridge.callsOf("unlock_device_vault").length, 0);
});

test("an unreadable key store shows its screen, and Try again reloads the page", async (t) => {
  const page = onboardingPage(
    handlersFor(FRESH, {
      device_vault_status: () => {
        throw "Secret Service is not available.";
      },
    })
  );
  t.after(page.close);
  page.window.RudedOnboarding.start();
  await page.screen("Unlock your system key store.");
  assert.equal(page.output().textContent, "Secret Service is not available.");
  assert.ok(page.output().classList.contains("error"));
  assert.equal(page.$("#vault-setup .setup-trail .current").textContent, "Device lock");
  page.click("setup-retry");
  await until(() => page.jsdomErrors.some((error) => /navigation/.test(error.message)), "a reload");
});

test("outside the shell onboarding shows its welcome screen and the gate stays closed", async (t) => {
  const page = onboardingPage(null);
  t.after(page.close);
  await toChoice(page, "setup-new", "What should readers call you?");
  page.byId("setup-name").value = "Ink Harbor";
  page.click("setup-create");
  await until(() => page.output().classList.contains("visible"));
  assert.match(page.output().textContent, /TypeError/);
  assert.ok(page.gated());
});

// Reaches the import screen of a fresh device.
function toImport(page) {
  return toChoice(page, "setup-import", "Bring your account with you.");
}

test("importing a backup stages it in 512 KiB slices, then asks for the device lock", async (t) => {
  const staged = [];
  const page = onboardingPage(
    handlersFor(FRESH, {
      stage_publisher_vault_chunk: ({ importToken, chunkBase64 }) => {
        staged.push({ importToken, bytes: Buffer.from(chunkBase64, "base64") });
        return staged.length;
      },
    }),
    { storage: { [DRAFTS]: "[]" } }
  );
  t.after(page.close);
  await toImport(page);
  const file = page.byId("setup-file");
  assert.equal(file.getAttribute("accept"), ".zarvovault,application/octet-stream");
  const key = page.byId("setup-recovery-key");
  assert.equal(key.type, "password");
  assert.equal(key.getAttribute("autocomplete"), "off");
  assert.equal(key.getAttribute("spellcheck"), "false");

  const bytes = crypto.randomBytes(1048577);
  setFiles(page, [new page.window.File([bytes], "book.zarvovault")]);
  key.value = "  recovery key with spaces ";
  page.click("setup-restore");
  await page.screen("Protected by your device.");
  assert.deepEqual(
    staged.map((chunk) => chunk.bytes.length),
    [524288, 524288, 1]
  );
  assert.deepEqual(Buffer.concat(staged.map((chunk) => chunk.bytes)), bytes);
  assert.ok(staged.every((chunk) => chunk.importToken === "i".repeat(64)));
  assert.deepEqual(plain(page.bridge.callsOf("import_publisher_vault")[0].args), {
    importToken: "i".repeat(64),
    passphrase: "  recovery key with spaces ",
  });
  assert.equal(page.bridge.callsOf("unlock_device_vault").length, 0, "not configured at start: no unlock");
  assert.equal(page.storage(DRAFTS), null, "the restored namespace brings its own drafts");
  assert.equal(page.storage(PROGRESS), "protect");
});

test("the import checks the file against the native limit, or the page's own when that fails", async (t) => {
  const page = onboardingPage(
    handlersFor(FRESH, {
      begin_publisher_vault_import: () => {
        throw "reached the import";
      },
    })
  );
  t.after(page.close);
  await toImport(page);
  const sized = (size) => ({ name: "big.zarvovault", size, slice: () => new page.window.Blob([]) });
  const key = page.byId("setup-recovery-key");
  const attempt = async (files, recoveryKey, expected) => {
    setFiles(page, files);
    key.value = recoveryKey;
    page.output().textContent = "";
    page.click("setup-restore");
    await until(() => page.output().textContent !== "", `message for ${JSON.stringify(expected)}`);
    assert.equal(page.output().textContent, expected);
    await until(() => !page.byId("setup-restore").disabled);
  };
  await attempt([], "k", "Error: Choose a recovery file up to 2128 MiB.");
  await attempt([sized(0)], "k", "Error: Choose a recovery file up to 2128 MiB.");
  await attempt([sized(2231435265)], "k", "Error: Choose a recovery file up to 2128 MiB.");
  assert.equal(page.bridge.callsOf("begin_publisher_vault_import").length, 0, "nothing staged");
  await attempt([sized(2231435264)], "", "Error: Enter the recovery key for this file.");
  await attempt([sized(2231435264)], "k", "reached the import");

  page.bridge.handlers.publisher_backup_limit = () => {
    throw "unavailable";
  };
  await attempt([sized(2214658049)], "k", "Error: Choose a recovery file up to 2112 MiB.");
  await attempt([sized(2214658048)], "k", "reached the import");
});

test("an answer of the native limit that is not a byte count falls back to the page's own", async (t) => {
  const page = onboardingPage(
    handlersFor(FRESH, {
      begin_publisher_vault_import: () => {
        throw "reached the import";
      },
    })
  );
  t.after(page.close);
  await toImport(page);
  const sized = (size) => ({ name: "big.zarvovault", size, slice: () => new page.window.Blob([]) });
  page.byId("setup-recovery-key").value = "k";
  const attempt = async (size) => {
    setFiles(page, [sized(size)]);
    page.output().textContent = "";
    page.click("setup-restore");
    await until(() => page.output().textContent !== "");
    await until(() => !page.byId("setup-restore").disabled);
    return page.output().textContent;
  };
  for (const answer of ["2231435264", "many", null, undefined, true, {}, [], 0, -1, 1.5, 2 ** 60]) {
    page.bridge.handlers.publisher_backup_limit = () => answer;
    const what = JSON.stringify(answer) ?? String(answer);
    assert.equal(await attempt(2214658049), "Error: Choose a recovery file up to 2112 MiB.", what);
    assert.equal(await attempt(2214658048), "reached the import", what);
  }
});

test("a wrong recovery key discards the staged import and keeps the fields for a retry", async (t) => {
  let tokens = 0;
  let importAnswer = () => {
    throw "The publisher passphrase is incorrect.";
  };
  const page = onboardingPage(
    handlersFor(EXISTING, {
      begin_publisher_vault_import: () => `token-${++tokens}`,
      import_publisher_vault: (args) => importAnswer(args),
    }),
    {}
  );
  t.after(page.close);
  // A device whose storage is configured but that holds no vault starts at the welcome screen.
  page.bridge.handlers.device_vault_status = () => ({ ...EXISTING, vaultExists: false });
  await toImport(page);
  const file = new page.window.File([crypto.randomBytes(100)], "book.zarvovault");
  setFiles(page, [file]);
  page.byId("setup-recovery-key").value = "wrong key";
  page.click("setup-restore");
  await until(() => page.output().textContent === "The publisher passphrase is incorrect.");
  assert.equal(page.title(), "Bring your account with you.");
  assert.deepEqual(plain(page.bridge.callsOf("discard_publisher_vault_import").map((call) => call.args)), [{ importToken: "token-1" }]);
  assert.equal(page.byId("setup-recovery-key").value, "wrong key");
  assert.equal(page.byId("setup-file").files[0], file);
  assert.equal(page.bridge.callsOf("unlock_device_vault").length, 1, "configured at start: unlocked first");

  importAnswer = () => ({ publisherId: "p".repeat(64) });
  await until(() => !page.byId("setup-restore").disabled);
  page.byId("setup-recovery-key").value = "right key";
  page.click("setup-restore");
  await page.screen("Protected by your device.");
  assert.deepEqual(plain(page.bridge.callsOf("import_publisher_vault").at(-1).args), { importToken: "token-2", passphrase: "right key" });
  assert.equal(page.bridge.callsOf("discard_publisher_vault_import").length, 1);
});

test("the settings actions reuse the screens in settings mode", async (t) => {
  const page = onboardingPage(handlersFor(EXISTING), { storage: { [PROGRESS]: "complete" } });
  t.after(page.close);
  const onboarding = page.window.RudedOnboarding;

  // Export, cancelled on its first screen: nothing exported, nothing announced.
  let outcome = onboarding.exportBackup();
  await page.screen("Keep a way back in.");
  assert.ok(page.gated());
  page.click("setup-cancel");
  assert.equal(await outcome, false);
  assert.ok(!page.gated());
  assert.equal(page.bridge.callsOf("export_publisher_vault").length, 0);

  // Export through the kit: the staged export is discarded once when it completes.
  outcome = onboarding.exportBackup();
  await page.screen("Keep a way back in.");
  page.click("setup-export");
  await page.screen("Save your recovery kit.");
  page.click("setup-save-file");
  await until(() => page.byId("toast").textContent.startsWith("Encrypted backup saved"));
  const box = page.byId("setup-key-saved");
  box.checked = true;
  box.dispatchEvent(new page.window.Event("change"));
  await until(() => !page.byId("setup-save-file").disabled);
  page.click("setup-backup-done");
  assert.equal(await outcome, true);
  await settle();
  assert.equal(page.bridge.callsOf("discard_publisher_vault_export").length, 1);
  assert.equal(page.storage(PROGRESS), "complete", "settings mode never writes the progress key");

  // Device unlock already enabled: one button back to the settings, and no trail.
  page.bridge.handlers.device_vault_status = () => ({ ...EXISTING, protected: true, canProtect: true });
  outcome = onboarding.deviceSecurity();
  await page.screen("Device unlock is enabled.");
  assert.equal(page.$("#vault-setup .setup-trail"), null);
  assert.deepEqual(Array.from(page.$("#vault-setup .setup-actions").children, (button) => button.textContent), ["Return to settings"]);
  page.click("setup-finish");
  assert.equal(await outcome, false);

  // Device unlock that can be enabled and is.
  page.bridge.handlers.device_vault_status = () => ({ ...EXISTING, canProtect: true });
  outcome = onboarding.deviceSecurity();
  await page.screen("Make it yours to unlock.");
  page.click("setup-protect");
  assert.equal(await outcome, true);

  // An unreadable status rejects and shows nothing.
  page.bridge.handlers.device_vault_status = () => {
    throw "Secret Service is not available.";
  };
  await assert.rejects(onboarding.deviceSecurity(), (error) => error === "Secret Service is not available.");
  assert.ok(!page.gated());

  // Restore: Back completes without a restore; a restore reloads the page, skipping the unlock.
  outcome = onboarding.importBackup();
  await page.screen("Bring your account with you.");
  page.click("setup-back");
  assert.equal(await outcome, false);
  assert.ok(!page.gated());
  onboarding.importBackup();
  await page.screen("Bring your account with you.");
  setFiles(page, [new page.window.File([crypto.randomBytes(10)], "book.zarvovault")]);
  page.byId("setup-recovery-key").value = "k";
  page.click("setup-restore");
  await until(() => page.jsdomErrors.some((error) => /navigation/.test(error.message)), "a reload");
  assert.equal(page.bridge.callsOf("unlock_device_vault").length, 0);
  assert.equal(page.storage(PROGRESS), "complete");
});

test("on the reader page the flows use the reader's names and limit", async (t) => {
  const html = `<!DOCTYPE html><html><body data-app="reader"><main id="view"></main><div id="toast"></div></body></html>`;
  const page = onboardingPage(handlersFor(FRESH), { html });
  t.after(page.close);
  page.window.RudedOnboarding.start();
  await page.screen("A home for your next great read.");
  page.click("setup-start");
  await page.screen("Start fresh. Or pick up here.");
  page.click("setup-new");
  await page.screen("Your library starts here.");
  assert.equal(page.byId("setup-name"), null);
  page.click("setup-create");
  await page.screen("Keep a way back in.");
  assert.deepEqual(page.bridge.names(), ["device_vault_status", "prepare_device_vault"]);
  assert.equal(page.storage(PROFILE), null);
  assert.equal(page.storage("ruded-reader-setup-v1"), "recovery");
  page.click("setup-export");
  await until(() => page.output().textContent === "Command export_reader_vault not found");

  const other = onboardingPage(handlersFor(FRESH), { html });
  t.after(other.close);
  other.window.RudedOnboarding.start();
  await other.screen("A home for your next great read.");
  other.click("setup-start");
  await other.screen("Start fresh. Or pick up here.");
  other.click("setup-import");
  await other.screen("Bring your account with you.");
  assert.equal(other.byId("setup-file").getAttribute("accept"), ".zarvoreader,application/octet-stream");
  Object.defineProperty(other.byId("setup-file"), "files", { value: [{ name: "r.zarvoreader", size: 67108865 }] });
  other.byId("setup-recovery-key").value = "k";
  other.click("setup-restore");
  await until(() => other.output().textContent === "Error: Choose a recovery file up to 64 MiB.");
  assert.ok(!other.bridge.names().includes("publisher_backup_limit"));
});
