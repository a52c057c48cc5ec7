// Onboarding: the gate in front of the page. One full-page setup panel walks a new user
// through creating or importing an account, saving a recovery kit and choosing the device
// lock, and greets a returning user with an unlock screen. The same screens serve the
// settings sheet's backup export, backup restore and device-unlock actions.
//
// Defines `RudedOnboarding` with four entry points; every command goes through
// `RudedUI.invoke`. While a screen is up the body carries the class `vault-gated`, which
// hides the rest of the page.
(function () {
  "use strict";

  const ui = window.RudedUI;
  const role = document.body.getAttribute("data-app") || "author";
  const isAuthor = role === "author";
  // The author's vault commands are named after the publisher namespace they carry.
  const vaultWord = isAuthor ? "publisher" : role;
  const backupExtension = isAuthor ? "zarvovault" : "zarvoreader";

  const PROGRESS_KEY = `ruded-${role}-setup-v1`;
  const PROFILE_KEY = "ruded-author-profile-v1";
  const DRAFTS_KEY = "ruded-author-drafts-v1";
  const MAX_PUBLISHER_BACKUP_BYTES = 2214658048;
  const MAX_READER_BACKUP_BYTES = 67108864;
  const IMPORT_SLICE_BYTES = 524288;
  const BUSY_LABEL = "Please wait...";
  const TRAIL_LABELS = ["Welcome", "Your account", "Recovery", "Device lock"];

  let completion = null;
  let vaultStatus = null;
  let configuredAtStart = false;
  let settingsMode = false;
  let stagedExport = null;
  let exportSaved = false;
  let unlockEnabled = false;
  let nativeBackup = null;
  let nativeSelection = 0;
  let pendingSelection = Promise.resolve();
  // Where the focus goes once the running action has made the panel take input again: an
  // inert panel refuses the focus, so a screen shown by an action hands it on.
  let pendingFocus = null;
  // The settings control that started a settings action; the focus returns to it at the end.
  let settingsReturnFocus = null;

  const panel = document.createElement("section");
  panel.id = "vault-setup";
  panel.className = "vault-setup";
  panel.setAttribute("aria-label", "Device setup");
  panel.hidden = true;
  const main = document.querySelector("main");
  if (main) main.insertBefore(panel, main.firstChild);

  function element(tag, properties = {}, children = []) {
    const node = document.createElement(tag);
    for (const [key, value] of Object.entries(properties)) {
      if (key === "text") node.textContent = value;
      else if (key === "className") node.className = value;
      else if (key === "attributes") for (const [name, text] of Object.entries(value)) node.setAttribute(name, text);
      else node[key] = value;
    }
    node.append(...children);
    return node;
  }

  function note(heading, paragraphs) {
    const children = [];
    if (heading) children.push(element("strong", { text: heading }));
    for (const text of paragraphs) children.push(element("p", { text }));
    return element("div", { className: "setup-note" }, children);
  }

  function field(label, input) {
    return element("label", { className: "label" }, [label, input]);
  }

  function currentOutput() {
    return document.getElementById("setup-output");
  }

  function reloadPage() {
    window.location.reload();
  }

  function focusWithoutScroll(target) {
    if (target && target.isConnected && !target.disabled) target.focus({ preventScroll: true });
  }

  // A button's work: the panel is inert while it runs, the button shows the busy label, and
  // a failure is shown under the screen, which stays. Afterwards the focus is on the new
  // screen's title, or, when the screen stayed, back where it was (the button, or the field
  // in which Enter was pressed).
  async function runAction(button, work) {
    const focused = document.activeElement;
    pendingFocus = null;
    panel.setAttribute("inert", "");
    ui.busy(button, true, BUSY_LABEL);
    try {
      await work();
    } catch (error) {
      ui.show(currentOutput(), String(error), true);
    } finally {
      panel.removeAttribute("inert");
      if (button.isConnected) ui.busy(button, false);
      const next = pendingFocus;
      pendingFocus = null;
      if (next) focusWithoutScroll(next);
      else if (!document.activeElement || document.activeElement === document.body) focusWithoutScroll(focused);
    }
  }

  // Enter in one of the screen's text fields presses the screen's `submit` button.
  function submitOnEnter(container, submitId) {
    container.addEventListener("keydown", (event) => {
      if (event.key !== "Enter" || event.isComposing || event.defaultPrevented) return;
      const target = event.target;
      if (!(target instanceof HTMLInputElement) || !["text", "password"].includes(target.type)) return;
      const button = document.getElementById(submitId);
      if (!button || button.disabled || panel.hasAttribute("inert")) return;
      event.preventDefault();
      button.click();
    });
  }

  function actionButton({ id, text, kind = "primary", run, disabled = false }) {
    const button = element("button", { id, type: "button", className: kind, text, disabled });
    button.addEventListener("click", () => runAction(button, run));
    return button;
  }

  function trail(step) {
    const labels = TRAIL_LABELS.map((label, index) => {
      const item = element("span", { text: label });
      if (index === step) {
        item.classList.add("current");
        item.setAttribute("aria-current", "step");
      } else if (index < step) {
        item.classList.add("complete");
      }
      return item;
    });
    return element("div", { className: "setup-trail", attributes: { "aria-label": "Setup progress" } }, labels);
  }

  function showScreen({ step, showTrail = true, title, description, content = [], actions = [], submit = null }) {
    document.body.classList.add("vault-gated");
    panel.hidden = false;
    const heading = element("h1", { text: title, tabIndex: -1 });
    const parts = [];
    if (showTrail) parts.push(trail(step));
    const contentBox = element("div", { className: "setup-content" }, content);
    if (submit) submitOnEnter(contentBox, submit);
    parts.push(
      element("header", { className: "setup-heading" }, [heading, element("p", { text: description })]),
      contentBox,
      element("output", { id: "setup-output", className: "result", attributes: { "aria-live": "polite" } }),
      element("div", { className: "setup-actions" }, actions.map(actionButton))
    );
    panel.replaceChildren(...parts);
    if (panel.hasAttribute("inert")) pendingFocus = heading;
    else heading.focus({ preventScroll: true });
    // On wide windows the main area scrolls by itself, not the window.
    const scroller = panel.parentElement;
    if (scroller) scroller.scrollTo({ top: 0, behavior: ui.scrollBehavior() });
    window.scrollTo({ top: 0, behavior: ui.scrollBehavior() });
  }

  function readProgress() {
    try {
      return window.localStorage.getItem(PROGRESS_KEY);
    } catch {
      return null;
    }
  }

  function complete() {
    if (!settingsMode) {
      try {
        window.localStorage.setItem(PROGRESS_KEY, "complete");
      } catch {
        // The gate opens regardless; the next start resumes from the unlock screen.
      }
    }
    if (stagedExport) {
      const exportToken = stagedExport.exportToken;
      stagedExport = null;
      Promise.resolve()
        .then(() => ui.invoke(`discard_${vaultWord}_vault_export`, { exportToken }))
        .catch(() => {});
    }
    panel.replaceChildren();
    panel.hidden = true;
    document.body.classList.remove("vault-gated");
    // The page behind the gate takes the focus: the settings control that opened a settings
    // action, or the main area.
    const returnTo = settingsMode ? settingsReturnFocus : panel.parentElement;
    settingsReturnFocus = null;
    pendingFocus = null;
    focusWithoutScroll(returnTo);
    const done = completion;
    completion = null;
    if (done) done();
  }

  function utcDate() {
    return new Date().toISOString().slice(0, 10);
  }

  // ---- Screens --------------------------------------------------------------------------

  function showWelcome() {
    const comic = element("div", { className: "setup-comic", attributes: { "aria-hidden": "true" } }, [
      element("div", { className: "setup-comic-panel" }, [element("span", { text: "MAKE" }), element("span", { text: "IT YOURS." })]),
      element("div", { className: "setup-comic-panel" }, [
        element("span", { text: "One device." }),
        element("span", { text: "Your own keys." }),
      ]),
    ]);
    showScreen({
      step: 0,
      title: isAuthor ? "Make room for your stories." : "A home for your next great read.",
      description: isAuthor
        ? "Publish your comics with your own identity and a built-in wallet. No login to remember."
        : "Keep your comics, access, and wallet together on your device. No login to remember.",
      content: [comic],
      actions: [{ id: "setup-start", text: "Get started", run: showChoice }],
    });
  }

  function showChoice() {
    const choice = (id, title, line, run) => {
      const button = element("button", { id, type: "button", className: "setup-choice" }, [
        element("strong", { text: title }),
        element("span", { text: line }),
      ]);
      button.addEventListener("click", () => runAction(button, run));
      return button;
    };
    showScreen({
      step: 1,
      title: "Start fresh. Or pick up here.",
      description: "Your account lives on your device, not on a Ruded server.",
      content: [
        element("div", { className: "setup-choices" }, [
          choice("setup-new", "Create a new account", "New identity. A new wallet. All yours.", showCreate),
          choice("setup-import", "Import a recovery file", "Bring your existing account to this device.", showImport),
        ]),
      ],
      actions: [{ id: "setup-back", text: "Back", kind: "secondary", run: showWelcome }],
    });
  }

  function showCreate() {
    const nameInput = element("input", {
      id: "setup-name",
      type: "text",
      maxLength: 120,
      attributes: { autocomplete: "organization" },
      placeholder: "Your name or studio",
    });
    showScreen({
      step: 1,
      title: isAuthor ? "What should readers call you?" : "Your library starts here.",
      description:
        "Ruded generates your keys and stores the unlock secret in your device key store. You do not need to choose a password.",
      content: isAuthor
        ? [field("Publisher name", nameInput)]
        : [note(null, ["Your wallet and reading identity are created together. You can add comics after setup."])],
      submit: "setup-create",
      actions: [
        { id: "setup-back", text: "Back", kind: "secondary", run: showChoice },
        {
          id: "setup-create",
          text: "Create account",
          run: async () => {
            const name = nameInput.value.trim();
            if (isAuthor && name === "") throw new Error("Enter your publisher name to continue.");
            await ui.invoke("prepare_device_vault");
            if (isAuthor) {
              await ui.invoke("create_publisher");
              window.localStorage.setItem(PROFILE_KEY, JSON.stringify({ publisherName: name }));
            }
            window.localStorage.setItem(PROGRESS_KEY, "recovery");
            showRecovery();
          },
        },
      ],
    });
  }

  function showImport() {
    nativeBackup = null;
    nativeSelection += 1;
    pendingSelection = Promise.resolve();
    const fileInput = element("input", {
      id: "setup-file",
      type: "file",
      accept: `.${backupExtension},application/octet-stream`,
    });
    const keyInput = element("input", {
      id: "setup-recovery-key",
      type: "password",
      placeholder: "Paste the key saved with your backup",
      attributes: { autocomplete: "off", spellcheck: "false" },
    });
    fileInput.addEventListener("click", (event) => {
      if (!ui.isAndroid) return;
      event.preventDefault();
      const selection = ++nativeSelection;
      pendingSelection = (async () => {
        try {
          const paths = await ui.pickNativeFiles({
            title: "Choose recovery file",
            multiple: false,
            filters: [{ name: "Ruded recovery", extensions: [backupExtension] }],
          });
          if (selection !== nativeSelection || paths.length === 0) return;
          const path = paths[0];
          const name = ui.nativeFileName(path);
          const size = await ui.statNativeFile(path);
          if (selection !== nativeSelection) return;
          nativeBackup = { path, name, size };
          fileInput.setAttribute("aria-label", name);
          fileInput.setCustomValidity("");
        } catch (error) {
          if (selection === nativeSelection) ui.show(currentOutput(), String(error), true);
        }
      })();
    });

    showScreen({
      step: 1,
      title: "Bring your account with you.",
      description:
        "Choose your encrypted recovery file and enter its saved recovery key. Older backups use their original vault passphrase.",
      content: [field("Recovery file", fileInput), field("Recovery key", keyInput)],
      submit: "setup-restore",
      actions: [
        { id: "setup-back", text: "Back", kind: "secondary", run: () => (settingsMode ? complete() : showChoice()) },
        { id: "setup-restore", text: "Import account", run: () => importAccount(fileInput, keyInput) },
      ],
    });
  }

  async function backupLimit() {
    if (!isAuthor) return MAX_READER_BACKUP_BYTES;
    let limit;
    try {
      limit = await ui.invoke("publisher_backup_limit");
    } catch {
      return MAX_PUBLISHER_BACKUP_BYTES;
    }
    // Any other answer would turn the size check off (NaN) or refuse every file (0).
    return Number.isSafeInteger(limit) && limit > 0 ? limit : MAX_PUBLISHER_BACKUP_BYTES;
  }

  async function importAccount(fileInput, keyInput) {
    const selection = nativeSelection;
    await pendingSelection;
    if (selection !== nativeSelection) return;
    const picked = nativeBackup;
    const file = picked || (fileInput.files && fileInput.files[0]) || null;
    // Sent exactly as typed: a recovery key or an older backup's passphrase.
    const recoveryKey = keyInput.value;
    const limit = await backupLimit();
    const size = file ? Number(file.size) : 0;
    if (!file || !(size > 0) || size > limit) {
      throw new Error(`Choose a recovery file up to ${Math.floor(limit / 1048576)} MiB.`);
    }
    if (recoveryKey === "") throw new Error("Enter the recovery key for this file.");
    if (!settingsMode && configuredAtStart) await ui.invoke("unlock_device_vault");
    const importToken = await ui.invoke(`begin_${vaultWord}_vault_import`);
    const stage = (chunkBase64) => ui.invoke(`stage_${vaultWord}_vault_chunk`, { importToken, chunkBase64 });
    try {
      if (picked) {
        await ui.readNativeFileChunks(picked.path, picked.size, (bytes) => stage(ui.encodeBytesBase64(bytes)));
      } else {
        for (let offset = 0; offset < size; offset += IMPORT_SLICE_BYTES) {
          await stage(await ui.readFileBase64(file.slice(offset, offset + IMPORT_SLICE_BYTES), file.name));
        }
      }
      await ui.invoke(`import_${vaultWord}_vault`, { importToken, passphrase: recoveryKey });
    } catch (error) {
      try {
        await ui.invoke(`discard_${vaultWord}_vault_import`, { importToken });
      } catch {
        // The staged chunks expire with their token: the next start sweeps them. The import's own
        // failure is what counts.
      }
      throw error;
    }
    // The restored namespace brings its own drafts.
    if (isAuthor) window.localStorage.removeItem(DRAFTS_KEY);
    if (settingsMode) {
      reloadPage();
      return;
    }
    window.localStorage.setItem(PROGRESS_KEY, "protect");
    await showDeviceLock();
  }

  function showRecovery() {
    const actions = [
      {
        id: "setup-export",
        text: "Prepare recovery backup",
        run: async () => {
          stagedExport = await ui.invoke(`export_${vaultWord}_vault`);
          showRecoveryKit();
        },
      },
    ];
    if (settingsMode) actions.push({ id: "setup-cancel", text: "Cancel", kind: "secondary", run: complete });
    showScreen({
      step: 2,
      title: "Keep a way back in.",
      description:
        "A lost or replaced device cannot unlock your account. Save an encrypted backup and its recovery key separately.",
      content: [
        note("Two things to keep safe", [
          "Your recovery file contains your identity and wallet. Its generated key unlocks that file on another device. Save the key in a password manager, not beside the file.",
        ]),
      ],
      actions,
    });
  }

  function showRecoveryKit() {
    const recoveryKey = stagedExport && stagedExport.recoveryKey !== undefined ? String(stagedExport.recoveryKey) : "";
    const keyBox = element("textarea", { id: "setup-key", readOnly: true, rows: 3, attributes: { spellcheck: "false" } });
    keyBox.value = recoveryKey;
    const save = actionButton({
      id: "setup-save-file",
      text: "Save encrypted file",
      run: async () => {
        const saved = await ui.invoke(`save_${vaultWord}_vault_export`, {
          exportToken: stagedExport.exportToken,
          fileName: `ruded-${vaultWord}-${utcDate()}.${backupExtension}`,
        });
        if (saved === true) {
          exportSaved = true;
          ui.toast("Encrypted backup saved. You can save another copy if needed.");
        } else {
          ui.toast("No file was saved. You can try again when ready.");
        }
      },
    });
    const copy = actionButton({
      id: "setup-copy-key",
      text: "Copy recovery key",
      kind: "secondary",
      run: () => ui.copyText(recoveryKey, "Recovery key copied. Keep it separate from the backup file."),
    });
    const savedBox = element("input", { id: "setup-key-saved", type: "checkbox" });
    showScreen({
      step: 2,
      title: "Save your recovery kit.",
      description: "You need both the file and this key to restore. Ruded cannot recover a lost key for you.",
      content: [
        field("Generated recovery key", keyBox),
        element("div", { className: "setup-recovery-actions" }, [save, copy]),
        element("p", { className: "field-note", text: "Keep the key in a password manager, separate from the encrypted file." }),
        element("label", { className: "setup-check" }, [
          savedBox,
          element("span", { text: "I saved the key somewhere safe and separate from the backup file." }),
        ]),
      ],
      actions: [
        {
          id: "setup-backup-done",
          text: "Continue",
          disabled: true,
          run: async () => {
            if (settingsMode) {
              complete();
              return;
            }
            window.localStorage.setItem(PROGRESS_KEY, "protect");
            await showDeviceLock();
          },
        },
      ],
    });
    const done = document.getElementById("setup-backup-done");
    savedBox.addEventListener("change", () => {
      done.disabled = !savedBox.checked;
    });
  }

  async function showDeviceLock() {
    vaultStatus = (await ui.invoke("device_vault_status")) || {};
    const isProtected = vaultStatus.protected === true;
    const canProtect = vaultStatus.canProtect === true;
    const actions =
      canProtect && !isProtected
        ? [
            {
              id: "setup-protect",
              text: "Enable device unlock",
              run: async () => {
                await ui.invoke("protect_device_vault");
                unlockEnabled = true;
                complete();
              },
            },
            { id: "setup-skip-lock", text: "Use device storage only", kind: "secondary", run: complete },
          ]
        : [{ id: "setup-finish", text: settingsMode ? "Return to settings" : "Go to dashboard", run: complete }];
    showScreen({
      step: 3,
      showTrail: !settingsMode,
      title: isProtected
        ? "Device unlock is enabled."
        : canProtect
          ? "Make it yours to unlock."
          : "Protected by your device.",
      description: canProtect
        ? "Use a strong fingerprint, face, or your device PIN to unlock each new Ruded session."
        : "Your system key store protects the unlock secret. Biometric unlock is not available on this device right now.",
      content: [
        note("No everyday vault password", [
          "Your recovery key is only for restoring backups. Keep your device screen lock enabled and never share it.",
        ]),
      ],
      actions,
    });
  }

  async function resumeByProgress() {
    const progress = readProgress();
    if (progress === "complete") complete();
    else if (progress === "protect") await showDeviceLock();
    else showRecovery();
  }

  function showUnlock(migration) {
    const passphrase = element("input", {
      id: "setup-old-passphrase",
      type: "password",
      attributes: { autocomplete: "current-password" },
    });
    showScreen({
      step: 3,
      showTrail: false,
      title: migration ? "One last vault unlock." : "Welcome back.",
      description: migration
        ? "Unlock your existing account once with its old passphrase. Ruded will keep it in device storage from now on. Your identity, wallet, and comics stay the same."
        : "Unlock your device vault to continue. Your account is already here; there is nothing to create again.",
      content: migration
        ? [field("Existing vault passphrase", passphrase)]
        : [note(null, ["Use your device security to open your existing account."])],
      submit: "setup-unlock",
      actions: [
        {
          id: "setup-unlock",
          text: "Unlock and continue",
          run: async () => {
            if (migration) await ui.invoke("migrate_device_vault", { passphrase: passphrase.value });
            else await ui.invoke("unlock_device_vault");
            await resumeByProgress();
          },
        },
        { id: "setup-recovery-help", text: "Cannot unlock?", kind: "secondary", run: () => showHelp(migration) },
      ],
    });
  }

  function showHelp(migration) {
    showScreen({
      step: 2,
      showTrail: false,
      title: "Keep your existing account safe.",
      description: "If your device key is missing or invalidated, your recovery kit is the way back in.",
      content: [
        note("Restore on another device first", [
          "Install Ruded there, choose Import a recovery file, and use your encrypted backup with its separately saved recovery key. Older backups use their original passphrase.",
          "Do not clear this app or create a replacement account until you have verified your restored wallet and comics. Without a working device key or recovery kit, Ruded cannot decrypt your account.",
        ]),
      ],
      actions: [{ id: "setup-back-to-unlock", text: "Return to unlock", run: () => showUnlock(migration) }],
    });
  }

  function showKeyStoreProblem(error) {
    showScreen({
      step: 3,
      title: "Unlock your system key store.",
      description: "Ruded will not save your wallet secret in an unprotected file.",
      actions: [{ id: "setup-retry", text: "Try again", run: reloadPage }],
    });
    ui.show(currentOutput(), String(error), true);
  }

  // ---- Entry points ---------------------------------------------------------------------

  function start() {
    const done = new Promise((resolve) => {
      completion = () => resolve();
    });
    if (!ui.invoke) {
      showWelcome();
      return done;
    }
    (async () => {
      try {
        vaultStatus = (await ui.invoke("device_vault_status")) || {};
      } catch (error) {
        showKeyStoreProblem(error);
        return;
      }
      configuredAtStart = vaultStatus.configured === true;
      if (vaultStatus.vaultExists === true) showUnlock(vaultStatus.configured !== true);
      else showWelcome();
    })();
    return done;
  }

  // The settings actions resolve with what they achieved, so the settings sheet only
  // announces a saved backup or an enabled device unlock when one happened.
  function exportBackup() {
    return new Promise((resolve) => {
      settingsMode = true;
      settingsReturnFocus = document.activeElement;
      exportSaved = false;
      completion = () => {
        settingsMode = false;
        resolve(exportSaved);
      };
      showRecovery();
    });
  }

  function importBackup() {
    return new Promise((resolve) => {
      settingsMode = true;
      settingsReturnFocus = document.activeElement;
      completion = () => {
        settingsMode = false;
        resolve(false);
      };
      showImport();
    });
  }

  async function deviceSecurity() {
    settingsMode = true;
    settingsReturnFocus = document.activeElement;
    unlockEnabled = false;
    const done = new Promise((resolve) => {
      completion = () => {
        settingsMode = false;
        resolve(unlockEnabled);
      };
    });
    try {
      await showDeviceLock();
    } catch (error) {
      settingsMode = false;
      settingsReturnFocus = null;
      completion = null;
      throw error;
    }
    return done;
  }

  window.RudedOnboarding = { start, exportBackup, importBackup, deviceSecurity };
})();
