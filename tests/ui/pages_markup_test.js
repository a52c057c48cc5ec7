// The pages as packed files: the author page's markup (every region and id the page's
// features bind to), what the content-security policy allows (scripts only as files of the
// application's origin, images from bytes only through blob: addresses), and the style
// sheet and icons loading nothing from elsewhere.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { JSDOM } = require("jsdom");
const { UI_DIR, readUi, scriptPieces, servedScript } = require("./support/page");
const { scriptNames } = require("./support/script_names");

const AUTHOR_IDS = [
  "advanced-settings", "author-comic-chapter-list", "author-comic-detail", "author-comics-workspace",
  "author-dashboard", "author-data-plane-endpoint", "author-data-plane-output", "author-data-plane-settings",
  "author-data-plane-status", "author-data-plane-warning", "author-device-security", "author-last-error",
  "author-payment-rail", "author-preview-heading", "author-preview-image", "author-preview-next",
  "author-preview-panel", "author-preview-previous", "author-preview-status", "author-progress",
  "author-publishing", "author-request-counts", "author-service-output", "author-service-status",
  "author-settings-panel", "author-step-label", "author-step-name", "author-story-list",
  "author-wallet-address", "author-wallet-balance", "author-wallet-center", "author-wallet-gas",
  "author-wallet-history", "author-wallet-network", "author-wallet-output", "author-wallet-qr",
  "author-wallet-recipient", "author-wallet-send-amount", "author-wallet-token-address", "back-to-comics",
  "backup-presign-token", "backup-presign-url", "cancel-edit-story", "cancel-gift-chapter",
  "cancel-new-chapter", "chapter-search", "chapter-title", "check-update", "clear-comic-search",
  "close-author-preview", "close-author-settings", "close-gift-chapter", "close-sharing-panel",
  "comic-chapter-search", "comic-detail-new-chapter", "comic-detail-summary", "comic-detail-title",
  "comic-menu-edit", "comic-menu-new-chapter", "comic-menu-share", "comic-more", "comic-summary",
  "comic-tab-all", "comic-tab-drafts", "comic-title", "comics-new-chapter", "comics-share",
  "confirm-gift-chapter", "continue-from-monetize", "continue-from-pages", "copy-author-wallet-address",
  "copy-author-wallet-token", "copy-publisher-link", "copy-share-link", "create-delegation",
  "data-directory", "delegate-public-key", "delegation-list", "delegation-output", "delegation-valid-days",
  "device-state", "discovery-index-url", "discovery-tags", "draft-page-list", "edit-publisher-is-author",
  "edit-story-author-field", "edit-story-author-name", "edit-story-language", "edit-story-output",
  "edit-story-panel", "edit-story-summary", "edit-story-title", "export-publisher", "file-count",
  "finish-author-publishing", "gift-chapter-copy", "gift-chapter-output", "gift-chapter-sheet",
  "gift-chapter-title", "gift-total-options", "hosted-storage-token", "hosted-storage-url",
  "import-publisher", "install-update", "nav", "open-author-settings", "open-author-wallet-activity",
  "open-in-reader", "overlay", "page-files", "payment-chain-id", "payment-confirmations", "payment-payee",
  "payment-price", "payment-rpc-url", "payment-token-address", "prepare-author-wallet-send",
  "protocol-version", "publish-another", "publish-chapter", "publish-output", "published-gift-card",
  "published-gift-chapter", "published-gift-output", "publisher-backup-output", "publisher-display-name",
  "publisher-is-author", "publisher-qr", "publisher-qr-image", "refresh-author-wallet", "revocation-reason",
  "share-launcher", "share-link", "share-public-link", "share-publisher-link", "share-target",
  "sharing-action-output", "sharing-discovery", "sharing-elapsed", "sharing-error", "sharing-explanation",
  "sharing-heading", "sharing-index-error", "sharing-indicator", "sharing-indicator-text", "sharing-panel",
  "sharing-publisher-link", "sharing-start", "sharing-state", "sharing-transport", "sharing-verified",
  "skip-update", "start-author-data-plane", "start-author-service", "state-dot", "stop-author-data-plane",
  "stop-author-service", "stop-sharing", "story-author-name", "story-author-name-field", "story-language",
  "summary-access", "summary-pages", "summary-publisher", "summary-title", "toast", "toggle-comic-search",
  "tor-status", "update-center", "update-message", "update-title", "view", "update-progress",
];

function parse(name) {
  return new JSDOM(readUi(name)).window.document;
}

test("the author page carries every region and id, once", () => {
  const document = parse("author.html");
  const ids = Array.from(document.querySelectorAll("[id]"), (element) => element.id);
  assert.deepEqual(ids.filter((id, index) => ids.indexOf(id) !== index), [], "no id twice");
  const missing = AUTHOR_IDS.filter((id) => !document.getElementById(id));
  assert.deepEqual(missing, []);
  assert.equal(document.title, "Ruded — Publisher");
  assert.equal(document.documentElement.lang, "en");
  assert.equal(document.body.getAttribute("data-app"), "author");
  assert.ok(document.body.classList.contains("vault-gated"));
  assert.equal(document.querySelector('meta[name="theme-color"]').content, "#19171F");
  assert.equal(document.querySelector('meta[name="color-scheme"]').content, "dark");
  assert.equal(document.querySelector('link[rel="icon"]').getAttribute("href"), "author-icon.svg");

  const frame = document.querySelector(".app-frame");
  assert.deepEqual(
    Array.from(frame.children, (child) => child.id || child.className),
    ["app-topbar", "sharing-panel", "view", "overlay", "toast"]
  );
  const view = document.getElementById("view");
  assert.equal(view.tagName, "MAIN");
  assert.equal(view.getAttribute("tabindex"), "-1");
  assert.deepEqual(
    Array.from(view.children, (child) => child.id || child.className),
    ["author-publishing", "author-dashboard", "author-preview-panel", "gift-chapter-sheet", "author-settings-panel", "device-state"]
  );
  const toast = document.getElementById("toast");
  assert.deepEqual([toast.getAttribute("role"), toast.getAttribute("aria-live"), toast.getAttribute("aria-atomic")], ["status", "polite", "true"]);

  for (const id of ["author-publishing", "author-dashboard", "author-settings-panel", "gift-chapter-sheet", "open-author-settings", "stop-sharing"]) {
    assert.ok(document.getElementById(id).hidden, `#${id} hidden in the markup`);
  }
  assert.deepEqual(
    Array.from(document.querySelectorAll(".author-flow > .flow-step"), (step) => step.getAttribute("data-flow-step")),
    ["pages", "monetize", "publish", "share"]
  );
  assert.deepEqual(
    Array.from(document.querySelectorAll("[data-author-view]"), (view) => view.getAttribute("data-author-view")),
    ["earnings", "comics", "profile"]
  );
  assert.deepEqual(
    Array.from(document.querySelectorAll("#nav [data-author-nav]"), (button) => [button.getAttribute("data-author-nav"), button.textContent]),
    [
      ["comics", "Comics"],
      ["earnings", "Earnings"],
      ["profile", "Profile"],
    ]
  );
  assert.deepEqual(
    Array.from(document.getElementById("story-language").options, (option) => [option.value, option.textContent]),
    [
      ["en", "English"],
      ["vi", "Vietnamese"],
      ["zh-Hans", "Simplified Chinese"],
      ["ja", "Japanese"],
      ["ko", "Korean"],
    ]
  );
  assert.deepEqual(
    Array.from(document.getElementById("author-payment-rail").options, (option) => option.value),
    ["evm-erc20", "sei-native", "free", "test"]
  );
  assert.equal(document.getElementById("page-files").getAttribute("accept"), "image/png,image/jpeg,image/webp");
  assert.equal(document.getElementById("page-files").multiple, true);
  assert.equal(document.getElementById("file-count").textContent, "PNG, JPEG, or WebP · up to 500 pages");
  assert.equal(document.getElementById("page-import-status").hidden, true);
  assert.equal(document.getElementById("comic-summary").maxLength, 1200);
  assert.equal(document.getElementById("delegation-valid-days").value, "90");
  assert.equal(document.getElementById("share-launcher").rel, "noopener noreferrer");
  assert.equal(document.getElementById("share-launcher").target, "_blank");
  for (const output of document.querySelectorAll("output.result")) {
    assert.equal(output.textContent, "", `#${output.id} starts empty`);
  }
});

test("the pages load only their own script files, deferred and in order", () => {
  for (const [page, own] of [
    ["author.html", "author.js"],
    ["reader.html", "reader.js"],
  ]) {
    const document = parse(page);
    const scripts = Array.from(document.querySelectorAll("script"));
    assert.deepEqual(
      scripts.map((script) => script.getAttribute("src")),
      ["common.js", "onboarding.js", own],
      page
    );
    for (const script of scripts) {
      assert.equal(script.textContent.trim(), "", `${page}: no inline script`);
      assert.equal(script.getAttribute("defer"), "", `${page}: deferred, serialised with an empty value`);
    }
    for (const element of document.querySelectorAll("*")) {
      for (const attribute of element.attributes) {
        assert.ok(!/^on/i.test(attribute.name), `${page}: inline handler ${attribute.name} on <${element.tagName}>`);
        assert.ok(!/^\s*(javascript|data):/i.test(attribute.value), `${page}: ${attribute.name}="${attribute.value}"`);
      }
    }
  }
  const reader = parse("reader.html");
  assert.equal(reader.body.getAttribute("data-app"), "reader");
  assert.equal(reader.querySelector('meta[name="theme-color"]').content, "#F8F7F3");
  assert.equal(reader.querySelector('link[rel="icon"]').getAttribute("href"), "reader-icon.svg");
});

test("the scripts insert outside text as text and make no markup from strings", () => {
  for (const name of ["common.js", "onboarding.js", "author.js", "reader.js"]) {
    const source = servedScript(name);
    for (const pattern of [/\.innerHTML\s*=/, /\.outerHTML\s*=/, /insertAdjacentHTML/, /document\.write/, /\beval\(/, /new Function/, /data:/]) {
      assert.ok(!pattern.test(source), `${name} uses ${pattern}`);
    }
  }
});

test("the style sheet and icons fetch nothing and the packed files are the ten of the asset table", () => {
  const css = readUi("styles.css");
  assert.ok(!/@import|@font-face|url\(/i.test(css), "no imports, fonts or images");
  const indexOf = (needle) => css.indexOf(needle);
  const author = indexOf('\nbody[data-app="author"] {');
  const reader = indexOf('\nbody[data-app="reader"] {');
  assert.ok(author > 0 && reader > author, "author layer before reader layer");
  assert.ok(indexOf("\n:root {") < author, "base layer first");
  for (const icon of ["author-icon.svg", "reader-icon.svg", "icon.svg"]) {
    const svg = readUi(icon);
    assert.match(svg, /^<svg xmlns="http:\/\/www\.w3\.org\/2000\/svg" width="512" height="512" viewBox="0 0 512 512">/);
    assert.match(svg, /<rect width="512" height="512" rx="112" fill="#101a38"\/>/);
    assert.ok(!/<script|href=|<image|<text|url\(/i.test(svg), `${icon} is self-contained`);
  }
  assert.match(readUi("author-icon.svg"), /#ff6547[\s\S]*#f7f1e7[\s\S]*#ffd84d/);
  const files = fs.readdirSync(UI_DIR, { recursive: true }).filter((entry) => fs.statSync(path.join(UI_DIR, entry)).isFile());
  // A folder holds the pieces of one script, packed as one entry.
  for (const file of files.filter((entry) => entry.includes(path.sep))) assert.match(file, /^author\/\d\d-[a-z-]+\.js$/);
  const packed = new Set(files.map((file) => (file.includes(path.sep) ? `${file.split(path.sep)[0]}.js` : file)));
  assert.deepEqual([...packed].sort(), [
    "author-icon.svg",
    "author.html",
    "author.js",
    "common.js",
    "icon.svg",
    "onboarding.js",
    "reader-icon.svg",
    "reader.html",
    "reader.js",
    "styles.css",
  ]);
});

test("each piece of the author script offers the others only the names its opening comment lists", () => {
  const pieces = scriptPieces("author.js");
  assert.ok(pieces.length > 1, "the author script is made of pieces");
  const names = Object.fromEntries(pieces.map((piece) => [piece, scriptNames(readUi(piece))]));
  for (const piece of pieces) {
    const source = readUi(piece);
    const offersText = (/^\/\/ Offers:([^\n]*(?:\n\/\/ [^\n]*)*)/m.exec(source) || [])[1];
    assert.ok(offersText !== undefined, `${piece} says what it offers`);
    const declared = new Set(names[piece].declared);
    const offered = new Set((offersText.match(/[A-Za-z_$][\w$]*/g) || []).filter((word) => declared.has(word)));
    const used = names[piece].declared.filter((name) => pieces.some((other) => other !== piece && names[other].used.has(name)));
    assert.deepEqual(used.filter((name) => !offered.has(name)), [], `${piece}: names the others use but its comment does not offer`);
    assert.deepEqual([...offered].filter((name) => !used.includes(name)), [], `${piece}: offered names no other piece uses`);
  }
  assert.ok(servedScript("author.js").startsWith("// "), "one opening comment, then the strict directive");
  assert.match(readUi(pieces[0]), /^(\/\/[^\n]*\n)+"use strict";\n/);
});
