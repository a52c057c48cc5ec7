// Publisher sharing in the real window on a private Tor network on loopback
// (shared/tools/tor-testnet; RUDED_TEST_TORRC makes the application's tor children its
// clients): a published chapter, the share step's start, "Getting your catalog online..."
// then "Online" once the self-check reached the service through its own tor, the QR codes
// read back by zbarimg equal to the public links, and the top bar's stop ("Offline", the link
// kept). Skipped when the network tool is not beside the repository.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { startApp, invoke, root, artifacts } from "./harness.mjs";
import { click, readQr as readPageQr, waitFor, waitForScreen } from "./pages.mjs";

const source = process.env.RUDED_SOURCE_DIR ?? resolve(import.meta.dirname, "../..");
const tool = [join(source, "../shared/tools/tor-testnet"), join(source, "../../shared/tools/tor-testnet")].find(existsSync);
const PUBLISHER = "Harbour Press";
// A 1 x 1 grey PNG: the page converter makes the chapter's one page of it.
const PAGE_PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==";

let network;
let app;
let driver;

function must(answer, what) {
  assert.equal(answer.ok, true, `${what}: ${JSON.stringify(answer)}`);
  return answer.value;
}

async function unlock() {
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `document.getElementById("device-state").textContent === "Publisher vault ready"`, "start-up");
}

// The QR code on screen, as zbarimg reads it.
const readQr = () => readPageQr(driver, "publisher-qr-image");

before(async () => {
  if (!tool) return;
  const dir = mkdtempSync(join(root, "tornet-"));
  const started = execFileSync("/usr/bin/python3", [tool, "start", join(dir, "net"), "--owner", String(process.pid)], {
    encoding: "utf8",
    timeout: 240000,
  });
  const line = started.split("\n").find((entry) => entry.startsWith("client_torrc="));
  assert.ok(line, started);
  network = join(dir, "net");
  // WebKitWebDriver hands its environment to the application.
  process.env.RUDED_TEST_TORRC = line.slice("client_torrc=".length);

  app = await startApp();
  driver = app.driver;
  await waitForScreen(driver, "Make room for your stories.");
  for (const name of ["prepare_device_vault", "create_publisher"]) must(await invoke(driver, name), name);
  const token = must(await invoke(driver, "begin_chapter_page_import"), "begin_chapter_page_import");
  must(await invoke(driver, "stage_chapter_page_chunk", { importToken: token, chunkBase64: PAGE_PNG }), "chunk");
  const staged = must(await invoke(driver, "stage_chapter_page", { importToken: token }), "stage_chapter_page");
  must(
    await invoke(driver, "publish_chapter", {
      storyId: "",
      comicTitle: "Lighthouse",
      comicSummary: "",
      contentLanguage: "en",
      publisherIsAuthor: true,
      authorName: "",
      chapterTitle: "Departure",
      chapterNumber: 1,
      stagedPages: [typeof staged === "string" ? staged : staged.token],
      hostedStorageUrl: "",
      hostedStorageToken: "",
      backupPresignUrl: "",
      backupPresignToken: "",
      payment: { rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" },
    }),
    "publish_chapter",
  );
  await driver.executeScript(`
    localStorage.setItem("ruded-author-profile-v1", JSON.stringify({ publisherName: arguments[0] }));
    localStorage.setItem("ruded-author-setup-v1", "complete");
    location.reload();`, PUBLISHER);
  await unlock();
});

after(async () => {
  if (app) {
    await invoke(driver, "stop_author_service").catch(() => {});
    await app.stop();
  }
  if (network) execFileSync("/usr/bin/python3", [tool, "stop", network], { timeout: 60000 });
});

test("sharing from the share step gets the catalog online; the QR holds the public link; stop keeps it", { skip: !tool && "tor-testnet is not available", timeout: 280000 }, async () => {
  await driver.executeScript(`
    // Until the access step's payment input lands, sharing runs on the free rail.
    if (paymentInput() === undefined) {
      paymentInput = () => ({ rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" });
    }
    // No discovery index: the test reaches nothing beyond loopback.
    document.getElementById("discovery-index-url").value = "";
    showAuthorPublishing(3);`);
  await waitFor(driver, `!document.getElementById("start-author-service").disabled`, "the start button");
  await click(driver, "start-author-service");
  await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Getting your catalog online..."`,
    "the connecting label", 30000);
  const output = await driver.executeScript(`return document.getElementById("author-service-output").textContent`);
  assert.equal(output, "Publisher link created for 1 chapter. Connecting and updating Discover in the background. The link may not be reachable yet.");
  await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Online"`, "Online", 240000);
  assert.equal(await driver.executeScript(`return document.getElementById("sharing-state").textContent`), "Online");
  writeFileSync(join(artifacts, "sharing-online.png"), Buffer.from(await driver.takeScreenshot(), "base64"));

  const status = must(await invoke(driver, "app_status"), "app_status");
  const service = status.sharing.service;
  assert.equal(status.sharing.state, "verified");
  // The native public links are WHATWG form-urlencoded, as URLSearchParams writes them.
  const catalogLink = `https://ruded.example/open?${new URLSearchParams({ target: service.publisherLink })}`;
  await waitFor(driver, `!document.getElementById("publisher-qr").hidden`, "the QR");
  assert.equal(await readQr(), catalogLink);
  assert.equal(await driver.executeScript(`return document.getElementById("share-link").value`), catalogLink);
  // A chapter's public link is the author service's own.
  await driver.executeScript(`const s = document.getElementById("share-target"); s.value = "1"; s.dispatchEvent(new Event("change"));`);
  const launcher = service.chapterLinks[0].launcherUrl;
  await waitFor(driver, `document.getElementById("share-link").value === ${JSON.stringify(launcher)}`, "the chapter's link");
  let read = "";
  for (let i = 0; i < 50 && read !== launcher; i += 1) read = await readQr();
  assert.equal(read, launcher);

  await driver.executeScript(`document.getElementById("stop-sharing").click()`);
  await waitFor(driver, `document.getElementById("sharing-indicator-text").textContent === "Offline"`, "Offline", 30000);
  const after = await driver.executeScript(`return [document.getElementById("sharing-publisher-link").value,
    document.getElementById("author-service-output").textContent, document.getElementById("stop-sharing").hidden]`);
  assert.deepEqual(after, [catalogLink, "Private Author service stopped.", true]);
  assert.equal(must(await invoke(driver, "app_status"), "app_status").sharing, null);
});

// The processes whose command line names this run's runtime directory (our tor children).
function torChildren() {
  const runtime = process.env.XDG_RUNTIME_DIR;
  return readdirSync("/proc").filter((name) => /^\d+$/.test(name)).filter((pid) => {
    try {
      const line = readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
      return line[0].endsWith("tor") && line.some((part) => part.startsWith(runtime));
    } catch {
      return false;
    }
  });
}

test("closing the application while sharing runs ends its tor children and removes its socket", { skip: !tool && "tor-testnet is not available", timeout: 120000 }, async () => {
  const summary = await invoke(driver, "start_author_service", {
    displayName: PUBLISHER,
    payment: { rail: "free", rpcUrl: "", chainId: "", tokenAddress: "", amountMinor: "0", confirmations: "" },
  });
  assert.equal(summary.ok, true, JSON.stringify(summary));
  const socket = join(process.env.XDG_RUNTIME_DIR, process.env.RUDED_APP_IDENTIFIER ?? "app.ruded.author", "author-service", "http.sock");
  await waitFor(driver, "true", "a moment");
  for (let i = 0; i < 100 && torChildren().length < 2; i += 1) await new Promise((done) => setTimeout(done, 100));
  assert.equal(torChildren().length, 2);
  assert.ok(existsSync(socket), socket);
  const stopping = app;
  app = null;
  await stopping.stop();
  for (let i = 0; i < 150 && (torChildren().length > 0 || existsSync(socket)); i += 1) {
    await new Promise((done) => setTimeout(done, 100));
  }
  assert.deepEqual(torChildren(), []);
  assert.equal(existsSync(socket), false);
});
