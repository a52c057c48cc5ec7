// The author page's wallet view: overview and history with their generations, the copy
// actions and the two-step withdrawal, against the fake bridge.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle, assertNoPageErrors } = require("./support/page");
const { SEI, STATUS, startedPage } = require("./support/author_page");
const NETWORKS = require("./support/networks");

const ADDRESS = "0x" + "ab".repeat(20);
const HASH = "0x" + "cd".repeat(32);
const OVERVIEW = {
  wallet: { address: ADDRESS, chainId: "1329", token: "SEI", nativeBalanceWei: "2000000000000000000", tokenBalanceMinor: "2000000000000000000", pendingNonce: "0" },
  transfers: [],
};
const HOSTILE = "<img src=x onerror=alert(1)>";
const TRANSFER = { transactionHash: HASH, blockNumber: "40", confirmations: "1", direction: "incoming", counterparty: HOSTILE, amountMinor: "1000000000000000000" };

const BLOB_URLS = {
  before(window) {
    window.URL.createObjectURL = () => "blob:https://app.localhost/qr";
    window.URL.revokeObjectURL = () => {};
    window.__copied = [];
    Object.defineProperty(window.navigator, "clipboard", {
      value: { writeText: async (text) => window.__copied.push(text) },
      configurable: true,
    });
  },
};

function walletHandlers(extra = {}) {
  return {
    author_wallet_state: () => OVERVIEW,
    author_wallet_history: () => ({ transfers: [TRANSFER], partial: false }),
    generate_wallet_receive_qr: () => [137, 80, 78, 71],
    ...extra,
  };
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => (resolve = r));
  return { promise, resolve };
}

test("start-up shows the overview and the history, outside text literally", async (t) => {
  const page = await startedPage(walletHandlers({ author_wallet_history: () => ({ transfers: [TRANSFER], partial: true }) }), BLOB_URLS);
  t.after(page.close);
  await until(() => page.byId("author-wallet-history").querySelector("article"), "the history");
  assert.equal(page.byId("author-wallet-balance").textContent, "2 SEI");
  assert.equal(page.byId("author-wallet-address").textContent, ADDRESS);
  assert.deepEqual(page.bridge.callsOf("author_wallet_history")[0].args, { rpcUrl: SEI.rpcUrl, chainId: "1329", tokenAddress: "SEI" });
  const list = page.byId("author-wallet-history");
  assert.equal(list.querySelector("img"), null, "a counterparty is text, never markup");
  assert.ok(list.textContent.includes(HOSTILE));
  assert.ok(list.textContent.includes("partial") || list.children.length > 1, "the partial note is shown");
  assert.equal(page.state("authorWalletHistoryLoaded"), true);

  // A loud refresh says so; copying the address.
  page.byId("refresh-author-wallet").click();
  await until(() => page.byId("author-wallet-output").textContent === "Wallet refreshed.");
  page.byId("copy-author-wallet-address").click();
  await until(() => page.window.__copied.length === 1);
  assert.equal(page.window.__copied[0], ADDRESS);
  assertNoPageErrors(page);
});

test("an overview or history overtaken by a settings edit is dropped and the history reloads", async (t) => {
  const overview = deferred();
  let histories = 0;
  const page = await startedPage(
    walletHandlers({
      author_wallet_history: () => {
        histories += 1;
        if (histories === 1) throw "node unavailable";
        return { transfers: [], partial: false };
      },
    }),
    BLOB_URLS
  );
  t.after(page.close);
  await until(() => page.byId("author-wallet-history").textContent === "Recent activity is unavailable. Refresh to try again.");
  assert.equal(page.state("authorWalletHistoryLoaded"), false);

  page.bridge.handlers.author_wallet_state = () => overview.promise;
  page.byId("payment-rpc-url").value = "http://127.0.0.1:9/";
  const refreshed = page.run("refreshAuthorWallet(undefined, false)");
  await settle();
  page.byId("payment-rpc-url").dispatchEvent(new page.window.Event("input"));
  overview.resolve({ ...OVERVIEW, wallet: { ...OVERVIEW.wallet, address: "0x" + "ef".repeat(20) } });
  assert.equal(await refreshed, undefined);
  assert.equal(page.byId("author-wallet-address").textContent, ADDRESS, "the stale overview is not shown");
  assert.equal(page.state("authorWalletLoaded"), false);
  assert.equal(histories, 1, "no history for a stale overview");
  assertNoPageErrors(page);
});

test("a withdrawal is reviewed, confirmed and checked once; typing resets it", async (t) => {
  const page = await startedPage(
    walletHandlers({
      prepare_author_wallet_send: (args) => ({
        preparationId: "prep-1",
        wallet: OVERVIEW.wallet,
        recipient: args.recipient,
        amountMinor: args.amountMinor,
        maximumFeeWei: "21000",
        readiness: "ready",
      }),
      confirm_author_wallet_send: () => ({ transactionHash: HASH, acceptedByRpc: true }),
      wallet_transaction_status: () => ({ transactionHash: HASH, blockNumber: "41", confirmations: "1", status: "confirmed" }),
    }),
    BLOB_URLS
  );
  t.after(page.close);
  const button = page.byId("prepare-author-wallet-send");
  const output = page.byId("author-wallet-output");
  page.byId("author-wallet-recipient").value = "0x" + "12".repeat(20);
  page.byId("author-wallet-send-amount").value = "1.5";
  button.click();
  await until(() => button.textContent === "Confirm withdrawal");
  assert.equal(page.bridge.callsOf("prepare_author_wallet_send")[0].args.amountMinor, "1500000000000000000");
  assert.equal(output.textContent, `Review 1.5 SEI to 0x${"12".repeat(20)}. Maximum network fee 21000 wei. Confirming will broadcast this exact transaction.`);

  page.byId("author-wallet-send-amount").dispatchEvent(new page.window.Event("input"));
  assert.equal(button.textContent, "Review withdrawal");
  assert.equal(page.state("authorWalletPreparation"), null);

  button.click();
  await until(() => button.textContent === "Confirm withdrawal");
  button.click();
  await until(() => output.textContent.startsWith("Withdrawal confirmed"));
  assert.equal(output.textContent, `Withdrawal confirmed: ${HASH} · 1 confirmations.`);
  assert.equal(button.textContent, "Review withdrawal");
  assert.deepEqual(page.bridge.callsOf("confirm_author_wallet_send")[0].args, { preparationId: "prep-1" });
  assert.deepEqual(page.bridge.callsOf("wallet_transaction_status")[0].args, {
    rpcUrl: SEI.rpcUrl,
    chainId: "1329",
    tokenAddress: "SEI",
    transactionHash: HASH,
  });
  assertNoPageErrors(page);
});

test("the lines of a transfer that is not ready, not accepted or fails", async (t) => {
  const page = await startedPage(walletHandlers(), BLOB_URLS);
  t.after(page.close);
  const button = page.byId("prepare-author-wallet-send");
  const output = page.byId("author-wallet-output");
  page.byId("author-wallet-recipient").value = "0x" + "12".repeat(20);
  page.byId("author-wallet-send-amount").value = "1";

  const cases = [
    [{ readiness: "insufficient_token_and_gas", maximumFeeWei: "500" }, "Withdrawal not ready: insufficient token and gas. SEI balance 2 SEI; maximum fee 500 wei."],
    [{ readiness: "insufficient_funds", maximumFeeWei: null }, "Withdrawal not ready: insufficient funds. SEI balance 2 SEI."],
  ];
  for (const [answer, line] of cases) {
    page.bridge.handlers.prepare_author_wallet_send = () => ({ preparationId: null, wallet: OVERVIEW.wallet, ...answer });
    button.click();
    await until(() => output.textContent === line, line);
    assert.ok(output.classList.contains("error"));
    assert.equal(button.textContent, "Review withdrawal");
  }

  page.bridge.handlers.prepare_author_wallet_send = () => ({ preparationId: "p", wallet: OVERVIEW.wallet, recipient: "x", amountMinor: "1", maximumFeeWei: "1", readiness: "ready" });
  page.bridge.handlers.confirm_author_wallet_send = () => ({ transactionHash: HASH, acceptedByRpc: false });
  button.click();
  await until(() => button.textContent === "Confirm withdrawal");
  button.click();
  await until(() => output.textContent === `The RPC did not confirm submission. Check ${HASH} before preparing another withdrawal.`);
  assert.equal(page.bridge.callsOf("wallet_transaction_status").length, 0);

  page.bridge.handlers.confirm_author_wallet_send = () => ({ transactionHash: HASH, acceptedByRpc: true });
  page.bridge.handlers.wallet_transaction_status = () => {
    throw `RPC rejected: ${HOSTILE}`;
  };
  button.click();
  await until(() => button.textContent === "Confirm withdrawal");
  button.click();
  const failed = `Withdrawal submitted: ${HASH}. Confirmation status could not refresh. RPC rejected: ${HOSTILE}`;
  await until(() => output.textContent === failed);
  assert.equal(output.querySelector("img"), null);
  assert.equal(button.textContent, "Review withdrawal");

  // A malformed amount fails in the page.
  page.byId("author-wallet-send-amount").value = "1.2.3";
  button.click();
  await until(() => output.textContent.startsWith("Error: Enter a SEI amount"));
  assertNoPageErrors(page);
});

test("a change of network forgets the preparation and reads the legacy network afresh", async (t) => {
  const config = { ...SEI, legacyWalletNetworks: [NETWORKS.BASE] };
  const page = await startedPage(
    walletHandlers({
      app_status: () => ({ ...require("./support/author_page").STATUS, paymentConfig: config }),
      prepare_author_wallet_send: () => ({ preparationId: "p", wallet: OVERVIEW.wallet, recipient: "x", amountMinor: "1", maximumFeeWei: "1", readiness: "ready" }),
    }),
    BLOB_URLS
  );
  t.after(page.close);
  page.byId("author-wallet-recipient").value = "0x" + "12".repeat(20);
  page.byId("author-wallet-send-amount").value = "1";
  page.byId("prepare-author-wallet-send").click();
  await until(() => page.byId("prepare-author-wallet-send").textContent === "Confirm withdrawal");
  page.run('showAuthorDashboard("profile")');
  const before = page.bridge.callsOf("author_wallet_state").length;
  const picker = page.byId("author-wallet-network");
  picker.value = "base";
  picker.dispatchEvent(new page.window.Event("change"));
  assert.equal(page.byId("prepare-author-wallet-send").textContent, "Review withdrawal");
  await until(() => page.bridge.callsOf("author_wallet_state").length === before + 1);
  assert.deepEqual(page.bridge.callsOf("author_wallet_state").at(-1).args, {
    rpcUrl: NETWORKS.BASE.rpcUrl,
    chainId: "8453",
    tokenAddress: NETWORKS.BASE.tokenAddress,
  });
  await settle();
  page.byId("copy-author-wallet-token").click();
  await until(() => page.window.__copied.includes(NETWORKS.BASE.tokenAddress));
  assertNoPageErrors(page);
});

test("a failed overview says so with its reason, never as loading; the address the sharing session names is shown", async (t) => {
  const payee = "0x" + "c".repeat(40);
  const sharing = {
    state: "connecting", startedAt: Math.floor(Date.now() / 1000), lastVerifiedAt: null, lastError: null, requestError: null,
    transport: "Connecting to Tor", rendezvousRequests: 0, streamRequests: 0, discovery: "disabled", discoveryError: null,
    service: { publisherId: "a".repeat(64), paymentWalletAddress: payee, publisherLink: "", chapterLinks: [], onionAddress: "", chapterCount: 0 },
    displayName: "Harbour Press", payment: { rail: "free" }, revision: 1, discoveryInput: null,
  };
  const cases = [
    // [sharing record, the address line, whether it can be copied]
    [null, "Receive address unavailable", false],
    [sharing, payee, true],
  ];
  for (const [record, address, copy] of cases) {
    const page = await startedPage(
      walletHandlers({
        app_status: () => ({ ...STATUS, sharing: record }),
        author_wallet_state: () => {
          throw "network error: connection refused";
        },
      }),
      BLOB_URLS
    );
    t.after(page.close);
    page.$('[data-author-nav="profile"]').click();
    await until(() => page.bridge.callsOf("author_wallet_state").length === 2 && !page.byId("author-wallet-status").hidden);
    await settle();
    const text = (id) => page.byId(id).textContent;
    assert.deepEqual(
      [text("author-wallet-balance"), text("author-wallet-gas"), text("author-wallet-address"), !page.byId("copy-author-wallet-address").disabled,
        text("author-wallet-history"), text("author-wallet-status"), page.byId("refresh-author-wallet").disabled],
      ["Balance unavailable", "Network-fee balance unavailable", address, copy, "Recent activity is unavailable. Refresh to try again.",
        "The wallet could not be read: network error: connection refused. Refresh to try again.", false],
      String(record && "with a sharing session")
    );
    assertNoPageErrors(page);
  }
});
