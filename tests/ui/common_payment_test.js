// The page side of the build's payment configuration: rail and decimals, the fields and
// markers it fills, the wallet network picker, and the wallet overview and history.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, plain } = require("./support/page");
const { BASE, BASE_SEPOLIA, SEI } = require("./support/networks");

const READER_HTML = `<!DOCTYPE html><html><body data-app="reader"><main id="view">
  <input id="reader-wallet-rpc-url"><span id="reader-wallet-chain-id"></span><span id="reader-wallet-token-address"></span>
  <div id="reader-wallet-center"><select id="reader-wallet-network"></select><span data-wallet-chain-id></span></div>
</main></body></html>`;

function commonOnly(options = {}) {
  return loadPage({ scripts: ["common.js"], ...options });
}

test("the fallback configuration stands in before any status answer", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const ui = page.window.RudedUI;
  const fallback = plain(ui.paymentConfig());
  assert.deepEqual(fallback, {
    environment: "unknown",
    networkLabel: "configured payment network",
    chainId: "",
    tokenAddress: "",
    tokenSymbol: "USDC",
    assetDecimals: 6,
    nativeSymbol: "network fees",
    rpcUrl: "",
    confirmations: "",
    legacyWalletNetworks: [],
  });
  assert.equal(ui.paymentRail(), "evm-erc20");
  assert.equal(ui.paymentDecimals(), 6);
  ui.applyPaymentConfig(null);
  assert.equal(ui.paymentConfig().tokenSymbol, "USDC");
});

test("the rail follows the token address and the decimals stay within 0 to 36", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const ui = page.window.RudedUI;
  const rails = [
    [{ tokenAddress: "SEI" }, "sei-native"],
    [{ tokenAddress: "sei" }, "sei-native"],
    [{ tokenAddress: BASE.tokenAddress, tokenSymbol: "SEI" }, "evm-erc20"],
    [{}, "evm-erc20"],
  ];
  for (const [config, rail] of rails) assert.equal(ui.paymentRail(config), rail, JSON.stringify(config));
  const decimals = [
    [36, 36],
    ["18", 18],
    [0, 0],
    [null, 0],
    ["", 0],
    [37, 6],
    [-1, 6],
    [2.5, 6],
    [undefined, 6],
    ["six", 6],
  ];
  for (const [value, expected] of decimals) {
    assert.equal(ui.paymentDecimals({ assetDecimals: value }), expected, `assetDecimals ${value}`);
  }
});

test("applying the configuration fills fields, markers, the rail option and the wallet picker", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const ui = page.window.RudedUI;
  // A user who typed an RPC address keeps it; the read-only fields follow the configuration.
  const rpc = page.byId("payment-rpc-url");
  rpc.value = "https://my-node.example";
  rpc.dispatchEvent(new page.window.Event("input"));
  ui.applyPaymentConfig(SEI);
  assert.equal(rpc.value, "https://my-node.example");
  assert.equal(page.byId("payment-chain-id").value, "1329");
  assert.equal(page.byId("payment-confirmations").value, "12");
  assert.equal(page.byId("payment-token-address").value, "SEI");
  assert.equal(page.byId("author-payment-rail").querySelector('option[value="sei-native"]').textContent, "Paid · SEI");
  assert.equal(page.byId("author-payment-rail").querySelector('option[value="evm-erc20"]').textContent, "Paid access");
  assert.equal(page.$("[data-payment-token-symbol]").textContent, "SEI");
  assert.equal(page.$("[data-payment-asset-label]").textContent, "Asset");
  assert.equal(page.$("[data-payment-network-label]").textContent, "Sei Pacific-1");
  assert.equal(page.byId("payment-price").getAttribute("step"), "0.000000000000000001");
  assert.equal(page.byId("payment-price").getAttribute("min"), "0.000000000000000001");

  const picker = page.byId("author-wallet-network");
  assert.deepEqual(
    Array.from(picker.options, (option) => [option.value, option.textContent]),
    [
      ["active", "Sei Pacific-1 · current"],
      ["base", "Base · legacy USDC"],
      ["base-sepolia", "Base Sepolia · legacy USDC"],
    ]
  );
  assert.equal(picker.getAttribute("data-applied-value"), "active");
  // The wallet pass runs last on the token line and wins.
  assert.equal(page.byId("author-wallet-token-address").textContent, "SEI");
  assert.equal(page.$("#author-wallet-center [data-wallet-asset-label]").textContent, "Asset");
  assert.equal(page.byId("copy-author-wallet-token").textContent, "Copy asset");
  assert.equal(page.byId("author-wallet-send-amount").getAttribute("step"), "0.000000000000000001");

  // A legacy network chosen in the picker stays chosen across refreshes while it is offered.
  picker.value = "base";
  ui.applyWalletNetwork("author");
  assert.equal(plain(ui.walletConfig("author")).chainId, "8453");
  assert.equal(page.byId("author-wallet-token-address").textContent, BASE.tokenAddress);
  assert.equal(page.byId("copy-author-wallet-token").textContent, "Copy token contract");
  assert.equal(page.byId("author-wallet-send-amount").getAttribute("step"), "0.000001");
  ui.applyPaymentConfig(SEI);
  assert.equal(picker.value, "base");
  ui.applyPaymentConfig({ ...SEI, legacyWalletNetworks: [BASE_SEPOLIA] });
  assert.equal(picker.value, "active");
  assert.equal(plain(ui.walletConfig("author")).networkLabel, "Sei Pacific-1");

  // An ERC-20 configuration with no address shows the build's wording.
  ui.applyPaymentConfig({ networkLabel: "", tokenSymbol: "", tokenAddress: "", assetDecimals: 0 });
  assert.equal(page.byId("author-wallet-token-address").textContent, "Configured by this build");
  assert.equal(page.$("[data-payment-network-label]").textContent, "payment network");
  assert.equal(page.$("[data-payment-token-symbol]").textContent, "USDC");
  assert.equal(page.byId("payment-price").getAttribute("step"), "1");
});

test("on the reader page a legacy network replaces the reader RPC address and locks it", (t) => {
  const page = loadPage({ html: READER_HTML, scripts: ["common.js"] });
  t.after(page.close);
  const ui = page.window.RudedUI;
  const rpc = page.byId("reader-wallet-rpc-url");
  ui.applyPaymentConfig(SEI);
  assert.equal(rpc.value, SEI.rpcUrl);
  assert.equal(rpc.readOnly, false);
  assert.equal(page.byId("reader-wallet-chain-id").textContent, "1329");
  rpc.value = "https://edited.example";
  rpc.dispatchEvent(new page.window.Event("input"));
  const picker = page.byId("reader-wallet-network");
  picker.value = "base";
  ui.applyWalletNetwork("reader");
  assert.equal(rpc.value, BASE.rpcUrl);
  assert.equal(rpc.readOnly, true);
  assert.equal(rpc.hasAttribute("data-user-edited"), false);
  assert.equal(page.$("#reader-wallet-center [data-wallet-chain-id]").textContent, "8453");
  picker.value = "active";
  ui.applyWalletNetwork("reader");
  assert.equal(rpc.value, SEI.rpcUrl);
  assert.equal(rpc.readOnly, false);
});

test("a wallet overview shows balances, the address and the receive QR through a blob address", async (t) => {
  const created = [];
  const revoked = [];
  const page = loadPage({
    scripts: ["common.js"],
    handlers: { generate_wallet_receive_qr: () => [137, 80, 78, 71] },
    before: (window) => {
      window.URL.createObjectURL = (blob) => {
        created.push(blob);
        return `blob:https://app.localhost/${created.length}`;
      };
      window.URL.revokeObjectURL = (url) => revoked.push(url);
    },
  });
  t.after(page.close);
  const ui = page.window.RudedUI;
  ui.applyPaymentConfig(SEI);
  const address = "0x" + "ab".repeat(20);
  const overview = { wallet: { address, tokenBalanceMinor: "1500000000000000000", nativeBalanceWei: "1500000000000000000" }, transfers: [] };
  await ui.renderWalletOverview("author", overview, SEI, true);
  assert.equal(page.byId("author-wallet-balance").textContent, "1.5 SEI");
  assert.equal(page.byId("author-wallet-gas").textContent, "1.5 SEI available for network fees");
  assert.equal(page.byId("author-wallet-address").textContent, address);
  assert.equal(page.byId("copy-author-wallet-address").disabled, false);
  assert.equal(page.byId("copy-author-wallet-token").disabled, false);
  assert.deepEqual(page.bridge.calls.at(-1).args, { address });
  assert.equal(created[0].type, "image/png");
  assert.equal(created[0].size, 4);
  const image = page.byId("author-wallet-qr");
  assert.equal(image.getAttribute("src"), "blob:https://app.localhost/1");
  assert.equal(image.hidden, false);
  assert.equal(page.byId("author-wallet-history").textContent, "Loading wallet activity…", "history left alone");

  // A zero fee balance, an ERC-20 network without an address, and history rendered this time.
  const noAddress = { ...BASE, tokenAddress: "" };
  await ui.renderWalletOverview("author", { wallet: { address, tokenBalanceMinor: "2000000", nativeBalanceWei: "0" }, transfers: [] }, noAddress);
  assert.equal(page.byId("author-wallet-balance").textContent, "2 USDC");
  assert.equal(page.byId("author-wallet-gas").textContent, "0 ETH available for network fees");
  assert.equal(page.byId("copy-author-wallet-token").disabled, true);
  assert.deepEqual(revoked, ["blob:https://app.localhost/1"]);
  assert.equal(page.byId("author-wallet-history").textContent, "No USDC transfers found in the checked blocks.");

  // A failed QR leaves the lines written and the previous image in place.
  page.bridge.handlers.generate_wallet_receive_qr = () => {
    throw "QR unavailable";
  };
  await assert.rejects(ui.renderWalletOverview("author", { wallet: { address: "0x1", tokenBalanceMinor: "1", nativeBalanceWei: "1" } }, BASE), (e) => e === "QR unavailable");
  assert.equal(page.byId("author-wallet-address").textContent, "0x1");
  assert.equal(image.getAttribute("src"), "blob:https://app.localhost/2");
});

test("transfer history renders entries, notes and empty states", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const ui = page.window.RudedUI;
  const list = page.byId("author-wallet-history");
  const lines = () => Array.from(list.children, (child) => [child.className, child.textContent]);
  const seiNote = "Native-SEI history currently includes direct transfers only; contract-internal payouts may not appear.";
  const partialNote = "Recent transfer history may be incomplete because some network responses were unavailable.";

  ui.renderWalletHistory("author", [], SEI, true);
  assert.deepEqual(lines(), [["empty-catalog", "Loading SEI transfer history…"]]);
  ui.renderWalletHistory("author", [], SEI, false, true);
  assert.deepEqual(lines(), [["empty-catalog", `Transfer history is partial; no SEI transfers were found in the checked blocks. ${seiNote}`]]);
  ui.renderWalletHistory("author", [], BASE);
  assert.deepEqual(lines(), [["empty-catalog", "No USDC transfers found in the checked blocks."]]);

  const transfers = [
    { transactionHash: "0x" + "1".repeat(64), blockNumber: "100", confirmations: "1", direction: "incoming", counterparty: "0xfrom", amountMinor: "2500000" },
    { transactionHash: "0x" + "2".repeat(64), blockNumber: "101", confirmations: "0", direction: "outgoing", counterparty: "0xto", amountMinor: "1000000" },
    { transactionHash: "0x" + "3".repeat(64), blockNumber: "102", confirmations: "12", direction: "<img src=x>", counterparty: "<b>x</b>", amountMinor: "1" },
  ];
  ui.renderWalletHistory("author", transfers, BASE, false, true);
  const items = list.querySelectorAll("article");
  assert.equal(list.firstElementChild.textContent, partialNote);
  assert.equal(items.length, 3);
  assert.equal(items[0].className, "wallet-history-item incoming");
  assert.match(items[0].textContent, /Block 100 · 1 confirmation · 0xfrom/);
  assert.equal(items[0].querySelector("strong").textContent, "+2.5 USDC");
  assert.equal(items[1].className, "wallet-history-item outgoing");
  assert.match(items[1].textContent, /0 confirmations/);
  assert.equal(items[1].querySelector("strong").textContent, "\u22121 USDC");
  assert.match(items[2].textContent, /12 confirmations · <b>x<\/b>/);
  assert.equal(list.querySelector("img"), null, "outside text is never markup");

  ui.renderWalletHistory("author", transfers.slice(0, 1), SEI, false, true);
  assert.deepEqual(
    Array.from(list.children, (child) => child.textContent.slice(0, 20)),
    [seiNote.slice(0, 20), partialNote.slice(0, 20), "incoming0x1111111111"]
  );

  // An amount that is not decimal text fails and leaves the list as it was.
  const before = list.innerHTML;
  assert.throws(() => ui.renderWalletHistory("author", [{ ...transfers[0], amountMinor: "1.5" }], BASE));
  assert.equal(list.innerHTML, before);

  ui.renderWalletHistoryMessage("author", "Recent activity is unavailable. Refresh to try again.");
  assert.deepEqual(lines(), [["empty-catalog", "Recent activity is unavailable. Refresh to try again."]]);
  ui.renderWalletHistory("reader", transfers, BASE);
});
