// The settings sheet's own controls: a running session's settings put back, and the backup and
// device buttons.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle } = require("./support/page");
const { SEI, BASE, startedPage, STATUS } = require("./support/author_page");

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
