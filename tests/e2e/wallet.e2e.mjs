// The wallet view in the real window against real nodes on loopback: anvil on chain 1329
// behind the rewriting, delaying proxy (tests/native/wallet/anvil_proxy.mjs), its URL in the
// payment settings' RPC field; and anvil on chain 8453 behind a second proxy on the port this
// test build gives Base, with the history tests' ERC-20 placed at the USDC address. The
// overview, the QR code read back by zbarimg, the copied address, both withdrawal steps to a
// confirmed status line on either rail, a stale overview dropped after a change of network,
// an unconfirmed broadcast, an endpoint's message shown as text, and screenshots.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { createConnection } from "node:net";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { Interface, Transaction, getAddress } from "ethers";
import { startApp, freePort, sleep } from "./harness.mjs";
import {
  click,
  onboardPublisher,
  reveal,
  type,
  unlockPublisher,
  waitFor,
  waitForToast,
  readQr,
  recordCommands,
  recordedNames,
  screenshotWidths,
} from "./pages.mjs";

const source = process.env.RUDED_SOURCE_DIR ?? resolve(import.meta.dirname, "../..");
const walletTests = join(source, "tests/native/wallet");
const PUBLISHER = "Tidewater Comics";
// The Base endpoint of test builds (CMakeLists.txt) and the Base USDC contract.
const BASE_PORT = 18453;
const USDC = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913";
const RECIPIENT = getAddress("0x5aeda56215b167893e80b4fe645ba6d5bab767de");
const XSS = "<img src=x onerror=window.__walletXss=1>";
const token = new Interface(["function mint(address to, uint256 value)", "function balanceOf(address) view returns (uint256)"]);

// Another test may hold the build's Base port for a while; the Base cases are skipped then.
const BASE_SKIP = !(await basePortFree()) && `port ${BASE_PORT}, the build's Base endpoint, is taken`;

const children = [];
let sei;  // { node, proxy } urls
let base; // the same on chain 8453, or null when the build's Base port is taken
let app;
let driver;
let address;

// A child process ended with the test file; `stdout` "pipe" to read its output.
function child(command, args, stdout = "ignore") {
  const process_ = spawn(command, args, { stdio: ["ignore", stdout, "inherit"] });
  children.push(process_);
  return process_;
}

async function rpc(url, method, params = []) {
  const response = await fetch(url, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ jsonrpc: "2.0", id: 1, method, params }),
  });
  const answer = await response.json();
  if (answer.error) throw new Error(`${method}: ${JSON.stringify(answer.error)}`);
  return answer.result;
}

function basePortFree() {
  return new Promise((done) => {
    const socket = createConnection({ host: "127.0.0.1", port: BASE_PORT });
    socket.on("connect", () => { socket.destroy(); done(false); });
    socket.on("error", () => done(true));
  });
}

async function startAnvil(chainId) {
  const port = await freePort();
  child(join(source, "node_modules/.bin/anvil"),
    ["--host", "127.0.0.1", "--port", String(port), "--chain-id", String(chainId), "--accounts", "1", "--silent"]);
  const url = `http://127.0.0.1:${port}/`;
  for (let i = 0; i < 300; i += 1) {
    try {
      if (Number(await rpc(url, "eth_chainId")) === chainId) return url;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error(`anvil on chain ${chainId} did not start`);
}

// The proxy prints its port once it listens; it ends at once when it cannot.
async function startProxy(upstream, port) {
  const proxy = child("node", [join(walletTests, "anvil_proxy.mjs"), upstream, ...(port ? [String(port)] : [])], "pipe");
  const line = await new Promise((done) => {
    createInterface({ input: proxy.stdout }).once("line", done);
    proxy.once("exit", () => done(null));
  });
  return line === null ? null : `http://127.0.0.1:${line.trim()}/`;
}

async function startChain(chainId, port) {
  const node = await startAnvil(chainId);
  const proxy = await startProxy(node, port);
  return proxy === null ? null : { node, proxy };
}

const rules = (chain, set) => rpc(chain.proxy, "proxy_setRules", [set]);
const counts = async (chain, method) => (await rpc(chain.proxy, "proxy_counts"))[method] ?? 0;

async function mined(chain, hash) {
  for (let i = 0; i < 100; i += 1) {
    const receipt = await rpc(chain.node, "eth_getTransactionReceipt", [hash]);
    if (receipt) return receipt;
    await sleep(50);
  }
  throw new Error(`${hash} was not mined`);
}

async function tokenBalance(owner) {
  return BigInt(await rpc(base.node, "eth_call", [{ to: USDC, data: token.encodeFunctionData("balanceOf", [owner]) }, "latest"]));
}

// The page's own amount text for a number of minor units.
const shown = (minor, decimals, symbol) =>
  driver.executeScript("return RudedUI.formatUnits(arguments[0], arguments[1], arguments[2])", String(minor), decimals, symbol);

async function wallet() {
  return driver.executeScript(`
    const text = (id) => document.getElementById(id).textContent;
    const output = document.getElementById("author-wallet-output");
    return { balance: text("author-wallet-balance"), gas: text("author-wallet-gas"), address: text("author-wallet-address"),
      output: output.textContent, error: output.classList.contains("error"),
      button: text("prepare-author-wallet-send"), network: document.getElementById("author-wallet-network").value };`);
}

async function waitForOutput(start, what, timeout = 30000) {
  try {
    await waitFor(driver, `document.getElementById("author-wallet-output").textContent.startsWith(${JSON.stringify(start)})
      && !document.getElementById("prepare-author-wallet-send").disabled`, what, timeout);
  } catch (error) {
    error.message += `; the view: ${JSON.stringify(await wallet())}`;
    throw error;
  }
  return wallet();
}

async function refresh() {
  await driver.executeScript(`document.getElementById("author-wallet-output").textContent = ""`);
  await click(driver, "refresh-author-wallet");
  return waitForOutput("Wallet refreshed", "the refresh");
}

async function chooseNetwork(id) {
  await driver.executeScript(`const picker = document.getElementById("author-wallet-network");
    picker.value = arguments[0]; picker.dispatchEvent(new Event("change"));`, id);
}

async function withdraw(amount) {
  await type(driver, "author-wallet-recipient", RECIPIENT);
  await type(driver, "author-wallet-send-amount", amount);
  await click(driver, "prepare-author-wallet-send");
  return waitForOutput("Review ", "the review line");
}

async function confirm(start) {
  await click(driver, "prepare-author-wallet-send");
  return waitForOutput(start, `"${start}"`);
}

// anvil may answer a broadcast before it has mined it, and the page checks the status once:
// the answer is held back a moment so that the check finds the receipt.
async function confirmMined(chain) {
  await rules(chain, { eth_sendRawTransaction: { delayMs: 1000 } });
  try {
    return await confirm("Withdrawal confirmed");
  } finally {
    await rules(chain, {});
  }
}

// The last raw transaction the proxy passed on, as ethers reads it.
async function lastBroadcast(chain) {
  const seen = await rpc(chain.proxy, "proxy_params", ["eth_sendRawTransaction"]);
  return Transaction.from(seen.at(-1)[0]);
}

before(async () => {
  sei = await startChain(1329);
  base = BASE_SKIP ? null : await startChain(8453, BASE_PORT);
  if (base) {
    const code = execFileSync("node", [join(walletTests, "compile_token.mjs"),
      join(source, "tests/native/payment/eip3009_token.sol")],
      { encoding: "utf8" }).trim();
    await rpc(base.node, "anvil_setCode", [USDC, code]);
  }
  app = await startApp();
  driver = app.driver;
  await onboardPublisher(driver, PUBLISHER);
  // Start-up's quiet overview goes to the build's public Sei endpoint, which no test reaches.
  await unlockPublisher(driver);
  // The payment settings' RPC field is read-only while sharing is free; the page reads its value.
  await driver.executeScript(`const field = document.getElementById("payment-rpc-url");
    field.value = arguments[0]; field.dispatchEvent(new Event("input"));`, sei.proxy);
});

after(async () => {
  if (app) await app.stop();
  for (const process_ of children) process_.kill();
});

test("the overview shows the balance and the receive address; the QR code holds it and Copy address copies it", async () => {
  await recordCommands(driver);
  await (await reveal(driver, await driver.findElement({ css: '[data-author-nav="profile"]' }))).click();
  await waitFor(driver, `document.getElementById("author-wallet-address").textContent.startsWith("0x")
    && !document.getElementById("author-wallet-qr").hidden && !authorWalletHistoryLoading && authorWalletHistoryLoaded`,
    "the overview and the history");
  const names = await recordedNames(driver);
  assert.deepEqual(names.filter((name) => name.includes("wallet")), ["author_wallet_state", "author_wallet_history"]);
  ({ address } = await wallet());
  assert.match(address, /^0x[0-9a-f]{40}$/);
  assert.equal(await readQr(driver, "author-wallet-qr"), address);

  await rpc(sei.node, "anvil_setBalance", [address, "0x14d1120d7b160000"]); // 1.5 SEI
  assert.deepEqual(await refresh(), {
    balance: "1.5 SEI", gas: "1.5 SEI available for network fees", address, output: "Wallet refreshed.", error: false,
    button: "Review withdrawal", network: "active",
  });

  await click(driver, "copy-author-wallet-address");
  assert.equal(await waitForToast(driver, "Receive address copied."), false);
  // What a paste brings back into a text field is what was copied.
  const field = await reveal(driver, await driver.findElement({ id: "author-wallet-recipient" }));
  await field.clear();
  await field.sendKeys("\uE009v"); // Control+V
  await waitFor(driver, `document.getElementById("author-wallet-recipient").value !== ""`, "the pasted text");
  assert.equal(await field.getAttribute("value"), address);
});

test("review then confirm broadcasts one transaction; the status line reads confirmed and the balance drops", async () => {
  const before_ = BigInt(await rpc(sei.node, "eth_getBalance", [address, "latest"]));
  const review = await withdraw("0.25");
  const fee = review.output.match(/Maximum network fee (\d+) wei/)?.[1];
  assert.equal(review.output,
    `Review 0.25 SEI to ${RECIPIENT.toLowerCase()}. Maximum network fee ${fee} wei. Confirming will broadcast this exact transaction.`);
  assert.deepEqual([review.button, review.error], ["Confirm withdrawal", false]);

  const done = await confirmMined(sei);
  const hash = done.output.match(/0x[0-9a-f]{64}/)?.[0];
  assert.equal(done.output, `Withdrawal confirmed: ${hash} · 1 confirmations.`);
  assert.equal(done.button, "Review withdrawal");
  const sent = await lastBroadcast(sei);
  assert.deepEqual([sent.hash, sent.chainId, sent.to, sent.value, sent.from?.toLowerCase()],
    [hash, 1329n, RECIPIENT, 250000000000000000n, address]);
  const receipt = await mined(sei, hash);
  assert.equal(receipt.status, "0x1");
  const gas = BigInt(receipt.gasUsed) * BigInt(receipt.effectiveGasPrice);
  assert.ok(gas <= BigInt(fee), `${gas} within the reviewed ${fee}`);
  const after_ = before_ - 250000000000000000n - gas;
  assert.equal(BigInt(await rpc(sei.node, "eth_getBalance", [address, "latest"])), after_);
  assert.equal(BigInt(await rpc(sei.node, "eth_getBalance", [RECIPIENT, "latest"])), 250000000000000000n);

  const refreshed = await refresh();
  assert.equal(refreshed.balance, await shown(after_, 18, "SEI"));
  await waitFor(driver, `document.getElementById("author-wallet-history").textContent.includes(${JSON.stringify(hash)})`,
    "the withdrawal in the recent activity");
  assert.match(await driver.executeScript(`return document.querySelector("#author-wallet-history .outgoing").textContent`),
    /outgoing.*−0\.25 SEI$/);
});

test("typing in the amount after a review asks for a new review instead of broadcasting", async () => {
  const broadcasts = await counts(sei, "eth_sendRawTransaction");
  assert.equal((await withdraw("0.1")).button, "Confirm withdrawal");
  await (await driver.findElement({ id: "author-wallet-send-amount" })).sendKeys("5");
  assert.equal((await wallet()).button, "Review withdrawal");
  await recordCommands(driver);
  await click(driver, "prepare-author-wallet-send");
  const review = await waitForOutput("Review 0.15 SEI", "the second review");
  assert.equal(review.button, "Confirm withdrawal");
  assert.deepEqual(await recordedNames(driver), ["prepare_author_wallet_send"]);
  assert.equal(await counts(sei, "eth_sendRawTransaction"), broadcasts);
});

test("a broadcast the endpoint answers with HTTP 500 is reported with its hash, not as sent", async () => {
  const before_ = await rpc(sei.node, "eth_getBalance", [address, "latest"]);
  await withdraw("0.05");
  await rules(sei, { eth_sendRawTransaction: { status: 500 } });
  try {
    const line = await confirm("The RPC did not confirm");
    const { hash } = await lastBroadcast(sei);
    assert.deepEqual(line, {
      ...line,
      output: `The RPC did not confirm submission. Check ${hash} before preparing another withdrawal.`,
      error: true,
      button: "Review withdrawal",
    });
  } finally {
    await rules(sei, {});
  }
  assert.equal(await rpc(sei.node, "eth_getBalance", [address, "latest"]), before_, "nothing reached the node");
});

test("an endpoint's error message is shown as text", async () => {
  await rules(sei, { eth_getBalance: { error: { code: -32000, message: XSS } } });
  try {
    await click(driver, "refresh-author-wallet");
    const line = await waitForOutput("payment is not final", "the error line");
    assert.equal(line.output, `payment is not final: RPC eth_getBalance rejected the request: ${XSS}`);
    assert.equal(line.error, true);
  } finally {
    await rules(sei, {});
  }
  await sleep(300);
  assert.deepEqual(await driver.executeScript(`return [document.getElementById("author-wallet-output").childElementCount,
    document.querySelectorAll("img[src='x']").length, window.__walletXss ?? null]`), [0, 0, null]);
});

test("a change of network while an overview is delayed shows only the new network's overview", { skip: BASE_SKIP }, async (t) => {
  if (!base) return t.skip(`port ${BASE_PORT} was taken before the proxy listened`);
  await rpc(base.node, "anvil_setBalance", [address, "0x6f05b59d3b20000"]); // 0.5 ETH
  await mined(base, await rpc(base.node, "eth_sendTransaction", [{
    from: (await rpc(base.node, "eth_accounts"))[0], to: USDC, data: token.encodeFunctionData("mint", [address, 12_500_000n]),
  }]));
  await rpc(sei.node, "anvil_setBalance", [address, "0xde0b6b3a7640000"]); // 1 SEI: the stale answer would say so
  await rules(sei, { eth_getBalance: { delayMs: 2500 } });
  try {
    const reads = await counts(sei, "eth_getBalance");
    await driver.executeScript(`document.getElementById("author-wallet-output").textContent = "";
      window.__walletBalances = [];
      new MutationObserver(() => window.__walletBalances.push(document.getElementById("author-wallet-balance").textContent))
        .observe(document.getElementById("author-wallet-balance"), { childList: true, characterData: true, subtree: true });`);
    await click(driver, "refresh-author-wallet");
    for (let i = 0; i < 100 && (await counts(sei, "eth_getBalance")) === reads; i += 1) await sleep(50);
    await chooseNetwork("base");
    await waitFor(driver, `document.getElementById("author-wallet-balance").textContent === "12.5 USDC"`, "the Base overview", 20000);
    await waitFor(driver, `!document.getElementById("refresh-author-wallet").disabled`, "the delayed refresh to end", 20000);
    await sleep(500);
  } finally {
    await rules(sei, {});
  }
  const state = await wallet();
  assert.deepEqual([state.balance, state.gas, state.address, state.output, state.network],
    ["12.5 USDC", "0.5 ETH available for network fees", address, "", "base"]);
  assert.deepEqual(await driver.executeScript("return window.__walletBalances"), ["12.5 USDC"]);
});

test("a USDC withdrawal on Base goes through review and confirm; the token balance drops", { skip: BASE_SKIP }, async (t) => {
  if (!base) return t.skip(`port ${BASE_PORT} was taken before the proxy listened`);
  const tokens = await tokenBalance(address);
  const ether = BigInt(await rpc(base.node, "eth_getBalance", [address, "latest"]));
  const review = await withdraw("2.5");
  assert.match(review.output, new RegExp(`^Review 2\\.5 USDC to ${RECIPIENT.toLowerCase()}\\. Maximum network fee \\d+ wei\\.`));
  const done = await confirmMined(base);
  const hash = done.output.match(/0x[0-9a-f]{64}/)?.[0];
  assert.equal(done.output, `Withdrawal confirmed: ${hash} · 1 confirmations.`);
  const sent = await lastBroadcast(base);
  assert.deepEqual([sent.hash, sent.chainId, sent.to, sent.value, sent.data],
    [hash, 8453n, USDC, 0n, new Interface(["function transfer(address,uint256)"]).encodeFunctionData("transfer", [RECIPIENT, 2_500_000n])]);
  const receipt = await mined(base, hash);
  assert.equal(receipt.status, "0x1");
  assert.equal(await tokenBalance(address), tokens - 2_500_000n);
  assert.equal(await tokenBalance(RECIPIENT), 2_500_000n);
  const gas = BigInt(receipt.gasUsed) * BigInt(receipt.effectiveGasPrice);
  assert.equal(BigInt(await rpc(base.node, "eth_getBalance", [address, "latest"])), ether - gas);

  const refreshed = await refresh();
  assert.deepEqual([refreshed.balance, refreshed.gas], ["10 USDC", `${await shown(ether - gas, 18, "ETH")} available for network fees`]);
  await waitFor(driver, `document.getElementById("author-wallet-history").textContent.includes(${JSON.stringify(hash)})`,
    "the withdrawal in the recent activity");
  const items = await driver.executeScript(`return Array.from(document.querySelectorAll("#author-wallet-history .wallet-history-item"),
    (item) => item.className + " " + item.querySelector("strong").textContent)`);
  assert.deepEqual(items, ["wallet-history-item outgoing −2.5 USDC", "wallet-history-item incoming +12.5 USDC"]);
});

// The balance and receive cards, then the withdraw card with a review shown and the activity.
test("the wallet view at every width", async () => {
  const fits = `(() => { const center = document.getElementById("author-wallet-center").getBoundingClientRect();
    return center.width > 0 && center.right <= innerWidth; })()`;
  const centre = (id) => `document.getElementById("${id}").scrollIntoView({ block: "center" })`;
  const top = await screenshotWidths(driver, "wallet", fits, centre("author-wallet-balance"));
  await withdraw("1");
  const withdrawal = await screenshotWidths(driver, "wallet-withdraw", fits, centre("author-wallet-output"));
  for (const [name, layout] of Object.entries({ top, withdrawal })) {
    for (const [width, [sideways, inside]] of Object.entries(layout)) {
      assert.deepEqual([sideways, inside], [false, true], `${name} at ${width} px`);
    }
  }
});

// What the wallet view shows a person: the balance lines, the receive address, whether it can
// be copied, the activity list, the failure line of the balance panel and the Refresh button.
const WALLET_VIEW = `(() => {
  const text = (id) => document.getElementById(id).textContent;
  const failure = document.getElementById("author-wallet-status");
  return { balance: text("author-wallet-balance"), gas: text("author-wallet-gas"), address: text("author-wallet-address"),
    copy: !document.getElementById("copy-author-wallet-address").disabled, history: text("author-wallet-history"),
    failure: failure && !failure.hidden ? failure.textContent : null, refresh: !document.getElementById("refresh-author-wallet").disabled };
})()`;

test("with its endpoint unreachable the wallet says that it failed and why, and Refresh tries again", async () => {
  // A start-up whose RPC address is a loopback port nothing listens on (typed before the
  // unlock, so that the configuration does not replace it).
  const unreachable = `http://127.0.0.1:${await freePort()}/`;
  await chooseNetwork("active");
  await driver.executeScript("location.reload()");
  await waitFor(driver, `document.getElementById("setup-unlock") !== null`, "the unlock screen", 45000);
  await driver.executeScript(`const field = document.getElementById("payment-rpc-url");
    field.value = arguments[0]; field.setAttribute("data-user-edited", "true");`, unreachable);
  await unlockPublisher(driver);
  await (await reveal(driver, await driver.findElement({ css: '[data-author-nav="profile"]' }))).click();
  await waitFor(driver, `${WALLET_VIEW}.failure !== null && ${WALLET_VIEW}.refresh`, "the failure line", 30000);
  const failed = await driver.executeScript(`return ${WALLET_VIEW}`);
  assert.match(failed.failure, /^The wallet could not be read: .+ Refresh to try again\.$/);
  assert.deepEqual({ ...failed, failure: null }, {
    balance: "Balance unavailable", gas: "Network-fee balance unavailable", address: "Receive address unavailable",
    copy: false, history: "Recent activity is unavailable. Refresh to try again.", failure: null, refresh: true,
  });
  const layout = await screenshotWidths(driver, "wallet-offline", "null",
    `document.getElementById("author-wallet-balance").scrollIntoView({ block: "center" })`);
  assert.deepEqual(Object.values(layout).map(([sideways]) => sideways), [false, false, false, false]);

  // The endpoint back: Refresh reads it, and the failure line goes.
  await driver.executeScript(`const field = document.getElementById("payment-rpc-url");
    field.value = arguments[0]; field.dispatchEvent(new Event("input"));`, sei.proxy);
  await refresh();
  const back = await driver.executeScript(`return ${WALLET_VIEW}`);
  assert.deepEqual([/^0x[0-9a-f]{40}$/.test(back.address), back.copy, back.failure], [true, true, null]);
  assert.match(back.balance, / SEI$/);
});
