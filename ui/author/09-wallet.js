// The profile view's wallet: the overview and recent activity of the chosen network with
// their generations, the receive address and token contract, and the two-step withdrawal.
//
// Offers: authorWalletLoaded (read only), refreshAuthorWallet.

let authorWalletLoaded = false;
let authorWalletPreparation = null;
let authorWalletPreparationNetwork = null;
let authorWalletPreparationGeneration = 0;
let authorWalletHistoryLoaded = false;
let authorWalletHistoryLoading = false;
// Raised by every change of network or payment setting: older overviews and histories are dropped.
let authorWalletHistoryGeneration = 0;

function authorWalletConfig() {
  return RudedUI.walletConfig("author");
}

function authorWalletNetwork(config = authorWalletConfig()) {
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const picker = byId("author-wallet-network");
  const field = byId("payment-rpc-url");
  const active = ((picker && picker.value) || "active") === "active";
  const configured = active && field ? field.value.trim() : "";
  return {
    rpcUrl: configured || text(config && config.rpcUrl),
    chainId: text(config && config.chainId),
    tokenAddress: text(config && config.tokenAddress),
  };
}

function authorWalletSymbol(config = authorWalletConfig()) {
  return (config && config.tokenSymbol) || "USDC";
}

function authorWalletAmountToMinorUnits(amount, config = authorWalletConfig()) {
  return RudedUI.parseUnits(amount, RudedUI.paymentDecimals(config), authorWalletSymbol(config));
}

function authorWalletOutput(message, error = false) {
  RudedUI.show(byId("author-wallet-output"), message, error);
}

// The wallet address the page already holds without reading the chain: the one the running
// sharing session names.
function knownAuthorWalletAddress() {
  const service = sharingSnapshot && sharingSnapshot.service;
  const address = service ? String(service.paymentWalletAddress ?? "") : "";
  return /^0x[0-9a-fA-F]{40}$/.test(address) ? address : "";
}

// A failed overview says so in the balance panel, with its reason and the way to try again;
// with no overview of this network on screen, the lines that would wait for one say that it
// is unavailable (the receive address shows when the page knows it).
function showAuthorWalletFailure(error) {
  const reason = String(error).trim();
  const status = byId("author-wallet-status");
  status.textContent = `The wallet could not be read: ${reason}${/[.!?]$/.test(reason) ? "" : "."} Refresh to try again.`;
  status.hidden = false;
  if (authorWalletLoaded) return;
  byId("author-wallet-balance").textContent = "Balance unavailable";
  byId("author-wallet-gas").textContent = "Network-fee balance unavailable";
  const known = knownAuthorWalletAddress();
  byId("author-wallet-address").textContent = known || "Receive address unavailable";
  byId("copy-author-wallet-address").disabled = known === "";
  byId("author-wallet-qr").hidden = true;
  RudedUI.renderWalletHistoryMessage("author", "Recent activity is unavailable. Refresh to try again.");
}

function clearAuthorWalletFailure() {
  const status = byId("author-wallet-status");
  status.textContent = "";
  status.hidden = true;
}

// Loads and shows the wallet overview; answers it or nothing.
async function refreshAuthorWallet(button = byId("refresh-author-wallet"), quiet = false) {
  const generation = authorWalletHistoryGeneration;
  const config = authorWalletConfig();
  const network = authorWalletNetwork(config);
  const control = button || byId("refresh-author-wallet");
  RudedUI.busy(control, true, "Reading chain…");
  let read = false;
  try {
    const overview = await RudedUI.invoke("author_wallet_state", network);
    read = true;
    if (generation !== authorWalletHistoryGeneration) return undefined;
    await RudedUI.renderWalletOverview("author", overview, config, true);
    if (generation !== authorWalletHistoryGeneration) return undefined;
    authorWalletLoaded = true;
    clearAuthorWalletFailure();
    const keepHistory = quiet && RudedUI.paymentRail(config) === "sei-native" && authorWalletHistoryLoaded;
    if (!keepHistory) refreshAuthorWalletHistory(config, quiet);
    if (!quiet) authorWalletOutput("Wallet refreshed.");
    return overview;
  } catch (error) {
    if (quiet) RudedUI.toast(String(error), true);
    else authorWalletOutput(String(error), true);
    if (!read && generation === authorWalletHistoryGeneration) showAuthorWalletFailure(error);
    return undefined;
  } finally {
    RudedUI.busy(control, false);
  }
}

async function refreshAuthorWalletHistory(config = authorWalletConfig(), quiet = false) {
  if (!RudedUI.invoke || authorWalletHistoryLoading) return;
  authorWalletHistoryLoading = true;
  const generation = authorWalletHistoryGeneration;
  RudedUI.renderWalletHistory("author", [], config, true);
  try {
    const history = await RudedUI.invoke("author_wallet_history", authorWalletNetwork(config));
    if (generation === authorWalletHistoryGeneration) {
      const record = history || {};
      RudedUI.renderWalletHistory("author", record.transfers, config, false, record.partial === true);
      authorWalletHistoryLoaded = true;
    }
  } catch {
    if (generation === authorWalletHistoryGeneration) {
      authorWalletHistoryLoaded = false;
      RudedUI.renderWalletHistoryMessage("author", "Recent activity is unavailable. Refresh to try again.");
      if (!quiet) authorWalletOutput("Wallet refreshed. Recent activity is unavailable; refresh to try again.", true);
    }
  } finally {
    authorWalletHistoryLoading = false;
    if (generation !== authorWalletHistoryGeneration) refreshAuthorWalletHistory(authorWalletConfig(), quiet);
  }
}

function setAuthorWithdrawLabel(label) {
  const button = byId("prepare-author-wallet-send");
  // A busy button restores the stored label when it ends.
  if (button.hasAttribute("data-label")) button.setAttribute("data-label", label);
  else button.textContent = label;
}

function forgetAuthorWalletPreparation() {
  authorWalletPreparation = null;
  authorWalletPreparationNetwork = null;
  authorWalletPreparationGeneration += 1;
  setAuthorWithdrawLabel("Review withdrawal");
}

function invalidateAuthorWalletReads() {
  authorWalletLoaded = false;
  authorWalletHistoryLoaded = false;
  authorWalletHistoryGeneration += 1;
}

function changeAuthorWalletNetwork() {
  RudedUI.applyWalletNetwork("author");
  forgetAuthorWalletPreparation();
  invalidateAuthorWalletReads();
  if (currentAuthorView === "profile" && RudedUI.invoke && publisherReady) refreshAuthorWallet(undefined, true);
}

async function copyAuthorWalletAddress() {
  try {
    const address = byId("author-wallet-address").textContent;
    if (!address.startsWith("0x")) throw new Error("Unlock the Author wallet first.");
    await RudedUI.copyText(address, "Receive address copied.");
  } catch (error) {
    authorWalletOutput(String(error), true);
  }
}

async function copyAuthorWalletToken() {
  const config = authorWalletConfig();
  const native = RudedUI.paymentRail(config) === "sei-native";
  try {
    await RudedUI.copyText(config && config.tokenAddress, native ? "Asset copied." : "Token contract copied.");
  } catch (error) {
    authorWalletOutput(String(error), true);
  }
}

function authorWalletNotReadyLine(answer, config) {
  const decimals = RudedUI.paymentDecimals(config);
  const symbol = authorWalletSymbol(config);
  const wallet = (answer && answer.wallet) || {};
  const readiness = String(answer && answer.readiness).replaceAll("_", " ");
  let line = `Withdrawal not ready: ${readiness}. ${symbol} balance ${RudedUI.formatUnits(
    wallet.tokenBalanceMinor,
    decimals,
    symbol
  )}`;
  if (answer && answer.maximumFeeWei !== undefined && answer.maximumFeeWei !== null) {
    line += `; maximum fee ${answer.maximumFeeWei} wei`;
  }
  return `${line}.`;
}

async function prepareAuthorWalletSend() {
  const button = byId("prepare-author-wallet-send");
  const confirming = authorWalletPreparation !== null;
  let label = confirming ? "Confirm withdrawal" : "Review withdrawal";
  let transactionHash = null;
  RudedUI.busy(button, true, confirming ? "Broadcasting…" : "Estimating fee…");
  try {
    const config = authorWalletConfig();
    if (!confirming) {
      const generation = authorWalletPreparationGeneration;
      const network = authorWalletNetwork(config);
      const amountMinor = authorWalletAmountToMinorUnits(byId("author-wallet-send-amount").value, config);
      const answer = await RudedUI.invoke("prepare_author_wallet_send", {
        ...network,
        recipient: byId("author-wallet-recipient").value,
        amountMinor,
      });
      if (generation !== authorWalletPreparationGeneration) {
        label = "Review withdrawal";
        authorWalletOutput("Wallet inputs changed while preparing. Review the withdrawal again.", true);
        return;
      }
      const record = answer || {};
      if (!record.preparationId) {
        label = "Review withdrawal";
        authorWalletOutput(authorWalletNotReadyLine(record, config), true);
        return;
      }
      authorWalletPreparation = record.preparationId;
      authorWalletPreparationNetwork = network;
      label = "Confirm withdrawal";
      const amount = RudedUI.formatUnits(record.amountMinor, RudedUI.paymentDecimals(config), authorWalletSymbol(config));
      authorWalletOutput(
        `Review ${amount} to ${record.recipient}. Maximum network fee ${record.maximumFeeWei} wei. Confirming will broadcast this exact transaction.`
      );
      return;
    }
    const network = authorWalletPreparationNetwork || authorWalletNetwork(config);
    const preparationId = authorWalletPreparation;
    authorWalletPreparation = null;
    authorWalletPreparationNetwork = null;
    label = "Review withdrawal";
    const submission = (await RudedUI.invoke("confirm_author_wallet_send", { preparationId })) || {};
    transactionHash = submission.transactionHash;
    if (submission.acceptedByRpc === false) {
      authorWalletOutput(
        `The RPC did not confirm submission. Check ${transactionHash} before preparing another withdrawal.`,
        true
      );
      return;
    }
    authorWalletOutput(`Withdrawal submitted: ${transactionHash}. Checking confirmation status…`);
    const status = (await RudedUI.invoke("wallet_transaction_status", { ...network, transactionHash })) || {};
    authorWalletOutput(`Withdrawal ${status.status}: ${transactionHash} · ${status.confirmations} confirmations.`);
  } catch (error) {
    authorWalletPreparation = null;
    authorWalletPreparationNetwork = null;
    label = "Review withdrawal";
    const prefix = transactionHash
      ? `Withdrawal submitted: ${transactionHash}. Confirmation status could not refresh. `
      : "";
    authorWalletOutput(`${prefix}${String(error)}`, true);
  } finally {
    RudedUI.busy(button, false);
    button.textContent = authorWalletPreparation === null ? "Review withdrawal" : label;
  }
}

bind("refresh-author-wallet", "click", () => refreshAuthorWallet(byId("refresh-author-wallet"), false));
bind("author-wallet-network", "change", changeAuthorWalletNetwork);
bind("copy-author-wallet-address", "click", copyAuthorWalletAddress);
bind("copy-author-wallet-token", "click", copyAuthorWalletToken);
bind("prepare-author-wallet-send", "click", prepareAuthorWalletSend);
for (const id of ["author-wallet-recipient", "author-wallet-send-amount"]) bind(id, "input", forgetAuthorWalletPreparation);
for (const id of ["payment-rpc-url", "payment-chain-id", "payment-token-address"]) {
  bind(id, "input", () => {
    forgetAuthorWalletPreparation();
    invalidateAuthorWalletReads();
  });
}
