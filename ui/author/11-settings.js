// The settings sheet's own controls: the settings of a running sharing session put back
// after a reload, and the backup and device-unlock actions.
//
// Offers: restoreSharingSettings.

function restoreSharingSettings(sharing) {
  if (!sharing) return;
  if (typeof sharing.displayName === "string" && sharing.displayName !== "") {
    byId("publisher-display-name").value = sharing.displayName;
  }
  const payment = sharing.payment;
  if (!payment) return;
  const config = RudedUI.paymentConfig();
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const matches =
    text(payment.chainId) === text(config.chainId) &&
    text(payment.tokenAddress).toLowerCase() === text(config.tokenAddress).toLowerCase();

  const rail = byId("author-payment-rail");
  if (payment.rail === "free") rail.value = "free";
  else if (payment.rail === "test" && config.environment !== "production") rail.value = "test";
  else rail.value = RudedUI.paymentRail(config);

  const rpc = byId("payment-rpc-url");
  rpc.value = matches ? text(payment.rpcUrl) || text(config.rpcUrl) : text(config.rpcUrl);
  if (matches && text(payment.rpcUrl) !== "" && text(payment.rpcUrl) !== text(config.rpcUrl)) {
    rpc.setAttribute("data-user-edited", "true");
  } else {
    rpc.removeAttribute("data-user-edited");
  }
  byId("payment-chain-id").value = text(config.chainId) || text(payment.chainId);
  byId("payment-token-address").value = text(config.tokenAddress) || text(payment.tokenAddress);
  byId("payment-confirmations").value = text(config.confirmations) || text(payment.confirmations);
  byId("payment-price").value = matches ? minorUnitsToPrice(payment.amountMinor) : "";
  syncPaymentFields();
}

// A settings action runs one of onboarding's flows; the flow tells what it achieved, and only
// an achieved change is announced.
async function runSettingsFlow(flow, message) {
  try {
    if (await flow()) RudedUI.toast(message);
  } catch (error) {
    RudedUI.toast(String(error), true);
  }
}

bind("export-publisher", "click", () =>
  runSettingsFlow(RudedOnboarding.exportBackup, "Publisher recovery backup saved. Keep its recovery key separate.")
);
bind("import-publisher", "click", () => runSettingsFlow(RudedOnboarding.importBackup, "Publisher recovery restored."));
bind("author-device-security", "click", () =>
  runSettingsFlow(RudedOnboarding.deviceSecurity, "Device unlock settings updated.")
);
