// The author page behind its gate, as the author page's tests start it: a device with a
// publisher, the build's native-SEI configuration and the commands start-up reads.
"use strict";

const { loadPage, readUi, until, settle } = require("./page");
const NETWORKS = require("./networks");

const PROGRESS = "ruded-author-setup-v1";
const SEI = { ...NETWORKS.SEI, legacyWalletNetworks: [] };
// An ERC-20 configuration outside production.
const BASE = { ...NETWORKS.BASE, environment: "staging", legacyWalletNetworks: [] };
const STATUS = {
  publisherExists: true,
  dataDirectory: "/home/a/.local/share/app.ruded.author",
  torEnabled: true,
  authorOnion: null,
  authorLastError: null,
  authorRendezvousRequests: 0,
  authorStreamRequests: 0,
  sharing: null,
  paymentConfig: SEI,
  protocolVersion: 1,
};

// A delegation as list_delegations answers it.
const DELEGATION = {
  objectHash: "a".repeat(64),
  delegatePublicKey: "b".repeat(64),
  capabilities: ["signCatalog", "signChapter"],
  notBefore: 1765800000,
  expiresAt: 1773576000,
  revoked: false,
};

// The wallet start-up reads quietly: an empty wallet on the active network.
const WALLET = { address: "0x" + "ab".repeat(20), chainId: "1329", token: "SEI", nativeBalanceWei: "0", tokenBalanceMinor: "0", pendingNonce: "0" };

// jsdom has no object addresses for blobs: the receive QR gets a fixed one, outside the
// counting addresses a test may install for its own images.
function withReceiveQrUrls(before) {
  return (window) => {
    if (before) before(window);
    const own = typeof window.URL.createObjectURL === "function" ? window.URL.createObjectURL.bind(window.URL) : null;
    const ownRevoke = typeof window.URL.revokeObjectURL === "function" ? window.URL.revokeObjectURL.bind(window.URL) : () => {};
    window.URL.createObjectURL = (blob) => (blob.type === "image/png" || !own ? "blob:https://app.localhost/receive-qr" : own(blob));
    window.URL.revokeObjectURL = (url) => (url === "blob:https://app.localhost/receive-qr" ? undefined : ownRevoke(url));
  };
}

function authorHandlers(extra = {}) {
  return {
    device_vault_status: () => ({ vaultExists: true, configured: true, protected: false, canProtect: false }),
    unlock_device_vault: () => null,
    app_status: () => STATUS,
    author_drafts: () => [],
    author_chapter_count: () => 0,
    author_comic_summaries: () => [],
    save_author_draft: () => null,
    delete_author_draft: () => null,
    list_delegations: () => [],
    data_plane_status: () => ({ enabled: true, running: false }),
    check_for_update: () => ({ currentVersion: "1.0.0", nextCheckAt: null, available: null, managedBy: null }),
    author_wallet_state: () => ({ wallet: WALLET, transfers: [] }),
    author_wallet_history: () => ({ transfers: [], partial: false }),
    generate_wallet_receive_qr: () => [137, 80, 78, 71],
    ...extra,
  };
}

// The author page with the style sheet inline, so that jsdom computes the gate's display rules.
function authorPage(handlers, options = {}) {
  const html = readUi("author.html").replace('<link rel="stylesheet" href="styles.css">', `<style>${readUi("styles.css")}</style>`);
  const page = loadPage({ ...options, before: withReceiveQrUrls(options.before), html, handlers, storage: { [PROGRESS]: "complete", ...(options.storage || {}) } });
  page.shown = (selector) => page.window.getComputedStyle(page.$(selector)).display !== "none";
  page.state = (name) => page.run(name);
  return page;
}

// The first page a test process loads is slow to start (the style sheet's first parse, cold
// code), the more so on a loaded machine: start-up gets longer than the tests' other waits.
const START_UP_MS = 15000;

// Loads the page and passes the unlock screen; resolves once start-up has gone as far as it goes.
async function unlockedPage(handlers, options) {
  const page = authorPage(handlers, options);
  await until(() => page.byId("setup-unlock"), "the unlock screen", START_UP_MS);
  page.byId("setup-unlock").click();
  await until(() => !page.document.body.classList.contains("vault-gated"), "the gate opening", START_UP_MS);
  return page;
}

async function startedPage(extra = {}, options) {
  const page = await unlockedPage(authorHandlers(extra), options);
  await until(() => page.bridge.names().includes("list_delegations"), "the end of start-up", START_UP_MS);
  await settle();
  return page;
}

// Runs `source` in the page with `window.__input` set; answers the value, or the error's text.
function attempt(page, source, input) {
  page.window.__input = input;
  return page.run(`(() => { try { return ${source}; } catch (error) { return String(error); } })()`);
}

// jsdom has no object addresses for blobs; the page's thumbnails and preview get numbered ones.
const BLOB_URLS = {
  before(window) {
    let next = 0;
    window.__blobs = new Map();
    window.URL.createObjectURL = (blob) => {
      const url = `blob:https://app.localhost/${(next += 1)}`;
      window.__blobs.set(url, blob);
      return url;
    };
    window.URL.revokeObjectURL = (url) => window.__blobs.delete(url);
  },
};

// Sets the file input's files as a pick would: [name, size or bytes] pairs. As in the webview, emptying
// the input's value drops them.
function setFiles(page, files) {
  let list = files.map(([name, size]) => {
    const file = new page.window.File([typeof size === "number" ? new Uint8Array(size) : size], name);
    return file;
  });
  const input = page.byId("page-files");
  Object.defineProperty(input, "files", { get: () => list, configurable: true });
  Object.defineProperty(input, "value", {
    get: () => (list.length > 0 ? `C:\\fakepath\\${list[0].name}` : ""),
    set: (value) => {
      if (value === "") list = [];
    },
    configurable: true,
  });
}

// A bridge side of staging: every upload and the staged pages that exist.
function stagingHandlers(options = {}) {
  const uploads = new Map();
  const staged = new Map();
  const calls = { discardedImports: [], discardedPages: [], saves: [] };
  let next = 0;
  let failSaves = options.failSaves || 0;
  return {
    calls,
    staged,
    handlers: {
      begin_chapter_page_import: () => {
        const token = `import-${(next += 1)}`;
        uploads.set(token, []);
        return token;
      },
      stage_chapter_page_chunk: ({ importToken, chunkBase64 }, bytes) => {
        uploads.get(importToken).push(bytes ? bytes.length : Buffer.from(chunkBase64, "base64").length);
        return uploads.get(importToken).reduce((a, b) => a + b, 0);
      },
      stage_chapter_page: ({ importToken }) => {
        if (options.refuse && options.refuse(uploads.get(importToken))) throw options.answer || "The page image could not be decoded.";
        const token = `staged-${importToken}`;
        staged.set(token, uploads.get(importToken));
        return token;
      },
      discard_chapter_page_import: ({ importToken }) => calls.discardedImports.push(importToken) && null,
      discard_staged_chapter_pages: ({ stagedPages }) => calls.discardedPages.push(...stagedPages) && null,
      load_staged_chapter_page_chunk: ({ offset }) => ({ dataBase64: Buffer.from("avif").toString("base64"), nextOffset: offset + 4, complete: true }),
      save_author_draft: ({ draft }) => {
        calls.saves.push(draft);
        if (failSaves > 0) {
          failSaves -= 1;
          throw "Publisher drafts exceed the 1 GiB backup storage limit.";
        }
        return null;
      },
    },
  };
}

module.exports = { PROGRESS, SEI, BASE, STATUS, WALLET, authorHandlers, authorPage, unlockedPage, startedPage, attempt, BLOB_URLS, setFiles, stagingHandlers, DELEGATION };
