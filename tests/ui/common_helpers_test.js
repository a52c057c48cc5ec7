// The shared page script's own helpers: its thirty members, amounts, Base64, native file
// names, messages and buttons, and its degraded mode outside the shell.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { loadPage, settle, installFakeClock } = require("./support/page");

const MEMBERS = [
  "applyPaymentConfig",
  "applyWalletNetwork",
  "busy",
  "copyText",
  "decodeBase64",
  "decimalUnits",
  "encodeBytesBase64",
  "formatUnits",
  "initDataPlaneControls",
  "initUpdater",
  "invoke",
  "isAndroid",
  "nativeFileName",
  "parseUnits",
  "paymentConfig",
  "paymentDecimals",
  "paymentRail",
  "pickNativeFiles",
  "readFileBase64",
  "readFileBytes",
  "readNativeFileChunks",
  "refreshStatus",
  "renderWalletHistory",
  "renderWalletHistoryMessage",
  "renderWalletOverview",
  "scrollBehavior",
  "show",
  "statNativeFile",
  "toast",
  "walletConfig",
];

function commonOnly(options = {}) {
  return loadPage({ scripts: ["common.js"], ...options });
}

test("RudedUI exposes exactly its thirty members, in order, and keeps the bridge's invoke as found", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const ui = page.window.RudedUI;
  assert.deepEqual(Object.keys(ui), MEMBERS);
  assert.equal(ui.invoke, page.window.__RUDED__.core.invoke);
  assert.equal(ui.isAndroid, false);
});

test("amounts convert exactly in both directions", async (t) => {
  const page = commonOnly();
  t.after(page.close);
  const { decimalUnits, formatUnits, parseUnits } = page.window.RudedUI;

  const decimalCases = [
    ["1500000", 6, "1.5"],
    ["2000000", 6, "2"],
    ["", 6, "0"],
    [undefined, 6, "0"],
    ["1", 18, "0.000000000000000001"],
    ["12", 0, "12"],
    ["2500000", 6, "2.5"],
    // above 2^64 minor units every digit stays
    ["123456789012345678901234567890", 18, "123456789012.34567890123456789"],
    ["18446744073709551617", 0, "18446744073709551617"],
  ];
  for (const [value, decimals, expected] of decimalCases) {
    assert.equal(decimalUnits(value, decimals), expected, `decimalUnits(${value}, ${decimals})`);
  }
  for (const malformed of ["1.5", "0x10", "-5", " 7", "abc"]) {
    assert.throws(() => decimalUnits(malformed, 6), { name: "SyntaxError" }, `decimalUnits(${malformed})`);
  }

  assert.equal(formatUnits("2500000", 6, "USDC"), "2.5 USDC");
  assert.equal(formatUnits("0", 18, "SEI"), "0 SEI");

  const parseCases = [
    [" 1.25 ", 6, "USDC", "1250000"],
    ["1.5", 6, "USDC", "1500000"],
    ["1.", 6, "USDC", "1000000"],
    ["1", 6, "USDC", "1000000"],
    ["007", 0, "SEI", "7"],
    ["5", 0, "SEI", "5"],
    ["0.000000000000000001", 18, "SEI", "1"],
    ["123456789012345678901234567890", 18, "SEI", "123456789012345678901234567890000000000000000000"],
  ];
  for (const [value, decimals, symbol, expected] of parseCases) {
    assert.equal(parseUnits(value, decimals, symbol), expected, `parseUnits(${JSON.stringify(value)})`);
  }
  const decimalPlaces = "Enter a USDC amount with no more than 6 decimal places.";
  const malformedCases = ["0.0000001", "", "abc", "-1", "+1", "1e3", "1,5", ".5", "1 000", "1.2.3", "١"];
  for (const value of malformedCases) {
    assert.throws(() => parseUnits(value, 6, "USDC"), { message: decimalPlaces }, `parseUnits(${JSON.stringify(value)})`);
  }
  assert.throws(() => parseUnits("5.", 0, "SEI"), { message: "Enter a SEI amount with no more than 0 decimal places." });
  for (const zero of ["0", "0.000", "000."]) {
    assert.throws(() => parseUnits(zero, 6, "USDC"), { message: "Enter a USDC amount above zero." });
  }
  // A failure that the page raises itself reads "Error: " and the sentence.
  try {
    parseUnits("0", 6, "USDC");
  } catch (error) {
    assert.equal(String(error), "Error: Enter a USDC amount above zero.");
  }
});

test("Base64 matches Node's encoder, also across the 32 KiB text blocks", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const { encodeBytesBase64, decodeBase64 } = page.window.RudedUI;
  for (const size of [0, 1, 2, 3, 32767, 32768, 32769, 200003]) {
    const bytes = new Uint8Array(crypto.randomBytes(size));
    const encoded = encodeBytesBase64(bytes);
    assert.equal(encoded, Buffer.from(bytes).toString("base64"), `encode ${size} bytes`);
    assert.deepEqual(Buffer.from(decodeBase64(encoded)), Buffer.from(bytes), `decode ${size} bytes`);
  }
  assert.equal(encodeBytesBase64(new Uint8Array(0)), "");
  assert.equal(encodeBytesBase64(new Uint8Array([255, 0, 128]).buffer), "/wCA");
  assert.throws(() => decodeBase64("ab$d"));
});

test("nativeFileName takes the last path segment of a decoded address", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const { nativeFileName } = page.window.RudedUI;
  const cases = [
    ["content://com.android.providers.downloads.documents/document/primary%3ADownload%2Fbook.zarvovault", "book.zarvovault"],
    ["/storage/emulated/0/Download/page%2001.png", "page 01.png"],
    ["file:///sdcard/a/b.png?x=1/evil#frag/also", "b.png"],
    ["content://x/document/bad%E0%A4%A", "selected file"],
    ["/storage/emulated/0/Download/", "selected file"],
    ["", "selected file"],
    ["C:\\Users\\me\\book.zarvovault", "C:\\Users\\me\\book.zarvovault"],
    ["plain.png", "plain.png"],
  ];
  for (const [path, expected] of cases) assert.equal(nativeFileName(path), expected, path);
});

test("show, toast, busy and scrollBehavior", async (t) => {
  let clock;
  const page = commonOnly({ before: (window) => (clock = installFakeClock(window)) });
  t.after(page.close);
  const { show, toast, busy, scrollBehavior } = page.window.RudedUI;
  const output = page.document.createElement("output");
  output.className = "result";
  show(output, "<b>not markup</b>", true);
  assert.equal(output.textContent, "<b>not markup</b>");
  assert.equal(output.children.length, 0);
  assert.ok(output.classList.contains("visible") && output.classList.contains("error"));
  show(output, "fine");
  assert.ok(!output.classList.contains("error"));
  show(null, "nothing happens");

  // The last toast wins and hides 2,800 ms after the last call, not the first.
  const element = page.byId("toast");
  toast("first");
  assert.ok(element.classList.contains("visible"));
  clock.advance(1500);
  toast("second", true);
  assert.equal(element.textContent, "second");
  assert.ok(element.classList.contains("error"));
  clock.advance(1500);
  assert.ok(element.classList.contains("visible"), "still visible 3,000 ms after the first toast");
  clock.advance(1299);
  assert.ok(element.classList.contains("visible"), "still visible 2,799 ms after the second toast");
  clock.advance(1);
  assert.ok(!element.classList.contains("visible"), "hidden 2,800 ms after the second toast");

  // Without a toast element in the page one is made, as a polite status region.
  element.remove();
  toast("made");
  const made = page.byId("toast");
  assert.deepEqual([made.getAttribute("role"), made.getAttribute("aria-live"), made.getAttribute("aria-atomic")], ["status", "polite", "true"]);
  assert.equal(made.parentElement, page.document.body);

  const button = page.document.createElement("button");
  button.textContent = "Start";
  button.textContent = "Changed by the caller";
  busy(button, true, "Working…");
  assert.equal(button.textContent, "Working…");
  assert.ok(button.disabled);
  // A second activation while busy must not store the busy label as the label to restore.
  busy(button, true, "Still working…");
  busy(button, false);
  assert.equal(button.textContent, "Changed by the caller");
  assert.ok(!button.disabled);

  assert.equal(scrollBehavior(), "smooth");
  page.document.body.classList.add("reduced-motion");
  assert.equal(scrollBehavior(), "auto");
});

test("scrollBehavior follows the system's reduced-motion preference where media queries exist", (t) => {
  const page = loadPage({
    scripts: ["common.js"],
    before: (window) => {
      window.matchMedia = (query) => ({ matches: query === "(prefers-reduced-motion: reduce)" });
    },
  });
  t.after(page.close);
  assert.equal(page.window.RudedUI.scrollBehavior(), "auto");
});

test("copyText refuses an empty value and toasts once written", async (t) => {
  const written = [];
  const page = loadPage({
    scripts: ["common.js"],
    before: (window) => {
      Object.defineProperty(window.navigator, "clipboard", {
        value: { writeText: async (text) => written.push(text) },
        configurable: true,
      });
    },
  });
  t.after(page.close);
  const { copyText } = page.window.RudedUI;
  for (const empty of ["", undefined, null]) {
    await assert.rejects(copyText(empty), { message: "Nothing to copy yet." });
  }
  assert.deepEqual(written, []);
  await copyText("0xabc");
  assert.deepEqual(written, ["0xabc"]);
  assert.equal(page.byId("toast").textContent, "Copied.");
  await copyText("key", "Recovery key copied. Keep it separate from the backup file.");
  assert.equal(page.byId("toast").textContent, "Recovery key copied. Keep it separate from the backup file.");
});

test("typing marks the inputs present when the script ran, not those created later", (t) => {
  const page = commonOnly();
  t.after(page.close);
  const rpc = page.byId("payment-rpc-url");
  rpc.dispatchEvent(new page.window.Event("input"));
  assert.equal(rpc.getAttribute("data-user-edited"), "true");
  const later = page.document.createElement("input");
  page.document.body.append(later);
  later.dispatchEvent(new page.window.Event("input"));
  assert.equal(later.hasAttribute("data-user-edited"), false);
});

test("outside the shell the helpers degrade as described", async (t) => {
  const page = loadPage({ scripts: ["common.js"], handlers: null });
  t.after(page.close);
  const ui = page.window.RudedUI;
  assert.equal(ui.invoke, undefined);
  assert.equal(ui.isAndroid, false);
  await assert.rejects(ui.pickNativeFiles({}), { message: "Native file picking is unavailable." });
  await assert.rejects(ui.readNativeFileChunks("/x", 5, () => {}), { message: "Native file reading is unavailable." });
  await assert.rejects(ui.statNativeFile("/x"), { message: "Native file metadata is unavailable." });
  assert.equal(await ui.refreshStatus("author"), undefined);
  assert.equal(page.byId("device-state").textContent, "Open inside Ruded Author");
  await ui.refreshStatus("reader");
  assert.equal(page.byId("device-state").textContent, "Open inside Ruded Reader");
  const panel = ui.initDataPlaneControls("author");
  assert.equal(page.byId("author-data-plane-status").textContent, "Not included in this build");
  assert.ok(page.byId("start-author-data-plane").disabled && page.byId("stop-author-data-plane").disabled);
  assert.equal(await panel.refresh(), null);
  assert.equal(await ui.initUpdater(), undefined);
  assert.equal(page.byId("update-title").textContent, "Checking signed releases");
  assert.equal(ui.formatUnits("1500000", 6, "USDC"), "1.5 USDC");
  assert.equal(ui.encodeBytesBase64(new Uint8Array([1, 2, 3])), "AQID");
  await settle();
});

test("isAndroid needs both the bridge and the whole word Android", (t) => {
  const cases = [
    ["Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36", {}, true],
    ["Mozilla/5.0 (Linux; ANDROID 14) AppleWebKit/537.36", {}, true],
    ["Mozilla/5.0 (X11; Linux x86_64) AndroidX/1 AppleWebKit/537.36", {}, false],
    ["Mozilla/5.0 (Linux; Android 14) AppleWebKit/537.36", null, false],
  ];
  for (const [userAgent, handlers, expected] of cases) {
    const page = loadPage({ scripts: ["common.js"], userAgent, handlers });
    assert.equal(page.window.RudedUI.isAndroid, expected, userAgent);
    page.close();
  }
});
