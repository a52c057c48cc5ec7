// The status line and system facts, the optional data-seeding panel and the update centre.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { loadPage, until, settle } = require("./support/page");

const STATUS = {
  publisherExists: true,
  dataDirectory: "/home/a/.local/share/app.ruded.author",
  torEnabled: true,
  authorOnion: "",
  authorLastError: null,
  authorRendezvousRequests: 3,
  authorStreamRequests: 7,
  sharing: null,
  paymentConfig: { tokenSymbol: "SEI", tokenAddress: "SEI", assetDecimals: 18, networkLabel: "Sei Pacific-1" },
  protocolVersion: 1,
};

test("refreshStatus fills the status line and the facts, and shows a failure in the line", async (t) => {
  let answer = STATUS;
  const page = loadPage({
    scripts: ["common.js"],
    handlers: {
      app_status: () => {
        if (typeof answer === "string") throw answer;
        return answer;
      },
    },
  });
  t.after(page.close);
  const ui = page.window.RudedUI;
  const text = (id) => page.byId(id).textContent;
  assert.equal(await ui.refreshStatus("author"), STATUS);
  assert.equal(text("device-state"), "Publisher vault ready");
  assert.equal(text("protocol-version"), "V1 · canonical CBOR");
  assert.equal(text("tor-status"), "Included in this build");
  assert.equal(text("author-service-status"), "Stopped");
  assert.equal(text("author-request-counts"), "3 rendezvous · 7 streams");
  assert.equal(text("author-last-error"), "None");
  assert.equal(text("data-directory"), STATUS.dataDirectory);
  assert.equal(ui.paymentConfig().tokenSymbol, "SEI", "the payment configuration is applied");

  answer = { ...STATUS, publisherExists: false, torEnabled: false, authorOnion: "abc.onion", authorLastError: "circuit closed" };
  await ui.refreshStatus("author");
  assert.equal(text("device-state"), "Device ready");
  assert.equal(text("tor-status"), "Development build without Tor");
  assert.equal(text("author-service-status"), "abc.onion");
  assert.equal(text("author-last-error"), "circuit closed");
  await ui.refreshStatus("reader");
  assert.equal(text("device-state"), "Reader ready");

  answer = "Command app_status not found";
  assert.equal(await ui.refreshStatus("author"), null);
  assert.equal(text("device-state"), "Command app_status not found");
  assert.equal(text("author-service-status"), "abc.onion", "facts unchanged");
});

test("the data-seeding panel renders status records and runs start and stop", async (t) => {
  let status = { enabled: true, running: false, endpointId: "", lastAnnouncementError: "x", lastRegistrationError: "y" };
  const page = loadPage({
    scripts: ["common.js"],
    handlers: {
      data_plane_status: () => {
        if (typeof status === "string") throw status;
        return status;
      },
      start_data_plane: () => ({ enabled: true, running: true, endpointId: "node-1", lastAnnouncementError: "dht down", lastRegistrationError: null }),
      stop_data_plane: () => ({ stopped: true, warning: null }),
    },
  });
  t.after(page.close);
  const ui = page.window.RudedUI;
  const panel = ui.initDataPlaneControls("author");
  const el = (id) => page.byId(id);
  assert.deepEqual(page.bridge.calls, [], "no refresh when binding");

  await panel.refresh();
  assert.equal(el("author-data-plane-status").textContent, "Stopped");
  assert.equal(el("author-data-plane-endpoint").textContent, "Not advertised");
  assert.equal(el("author-data-plane-warning").hidden, true, "errors are not shown while stopped");
  assert.equal(el("start-author-data-plane").disabled, false);
  assert.equal(el("stop-author-data-plane").disabled, true);

  status = { enabled: false, running: true, endpointId: "node-1", lastAnnouncementError: "x" };
  await panel.refresh();
  assert.equal(el("author-data-plane-status").textContent, "Not included in this build");
  assert.ok(el("start-author-data-plane").disabled && el("stop-author-data-plane").disabled);
  assert.equal(el("author-data-plane-warning").hidden, true);

  status = "data plane unavailable";
  assert.equal(await panel.refresh(), null);
  assert.equal(el("author-data-plane-status").textContent, "Stopped");
  assert.equal(el("start-author-data-plane").disabled, false);
  assert.equal(el("author-data-plane-output").textContent, "Data-plane status unavailable: data plane unavailable");
  assert.ok(el("author-data-plane-output").classList.contains("error"));

  status = { enabled: true, running: true, endpointId: "node-1", lastAnnouncementError: "dht down", lastRegistrationError: "" };
  el("start-author-data-plane").click();
  assert.equal(el("start-author-data-plane").textContent, "Starting…");
  await until(() => el("author-data-plane-output").textContent === "Optional encrypted-content sharing is running for this session.");
  await until(() => page.bridge.names().at(-1) === "data_plane_status" && !el("start-author-data-plane").hasAttribute("data-label"));
  await settle();
  assert.equal(el("author-data-plane-status").textContent, "Running");
  assert.equal(el("author-data-plane-endpoint").textContent, "node-1");
  assert.equal(el("author-data-plane-warning").textContent, "Provider announcements unavailable: dht down");
  assert.equal(el("author-data-plane-warning").hidden, false);
  assert.equal(el("start-author-data-plane").textContent, "Start data seeding");
  assert.equal(el("start-author-data-plane").disabled, true, "the refresh after the start disables it again");

  page.bridge.handlers.stop_data_plane = () => ({ stopped: true, warning: "Data-plane sharing stopped, but provider evidence could not be saved: disk full" });
  el("stop-author-data-plane").click();
  await until(() => el("author-data-plane-output").textContent.startsWith("Data-plane sharing stopped, but"));
  assert.ok(el("author-data-plane-output").classList.contains("error"));
  page.bridge.handlers.stop_data_plane = () => ({ stopped: false, warning: null });
  await until(() => !el("stop-author-data-plane").hasAttribute("data-label"));
  el("stop-author-data-plane").disabled = false;
  el("stop-author-data-plane").click();
  await until(() => el("author-data-plane-output").textContent === "Optional encrypted-content sharing stopped.");
  page.bridge.handlers.start_data_plane = () => {
    throw "Unlock your device vault first.";
  };
  await until(() => !el("stop-author-data-plane").hasAttribute("data-label"));
  el("start-author-data-plane").disabled = false;
  el("start-author-data-plane").click();
  await until(() => el("author-data-plane-output").textContent === "Unlock your device vault first. Data-plane sharing remains unchanged.");
  await settle();
});

test("the data-seeding poll skips hidden pages", async (t) => {
  let visibility = "hidden";
  const page = loadPage({
    scripts: ["common.js"],
    handlers: { data_plane_status: () => ({ enabled: true, running: false }) },
    before: (window) => {
      Object.defineProperty(window.document, "visibilityState", { get: () => visibility, configurable: true });
      const realSetInterval = window.setInterval.bind(window);
      // Compress the 15 s poll so the test runs quickly; the period is asserted below.
      window.setInterval = (fn, ms) => {
        window.__pollPeriod = ms;
        return realSetInterval(fn, 20);
      };
    },
  });
  t.after(page.close);
  page.window.RudedUI.initDataPlaneControls("author");
  assert.equal(page.window.__pollPeriod, 15000);
  await new Promise((resolve) => setTimeout(resolve, 120));
  assert.equal(page.bridge.callsOf("data_plane_status").length, 0);
  visibility = "visible";
  await until(() => page.bridge.callsOf("data_plane_status").length > 0, "a poll once visible");
});

test("the update centre checks, shows progress events, downloads, installs and skips", async (t) => {
  const offered = { version: "1.1.0", releaseNotes: "<i>Faster</i> imports.", publishedAt: 1765800000, skipped: false, downloaded: false };
  let answer = { currentVersion: "1.0.0", lastCheckedAt: 1, nextCheckAt: 1765900000, available: null, managedBy: null };
  const periods = [];
  const page = loadPage({
    scripts: ["common.js"],
    handlers: {
      check_for_update: () => {
        if (typeof answer === "string") throw answer;
        return answer;
      },
      download_update: () => ({ version: "1.1.0", size: 10 }),
      apply_update: () => ({ message: "Installer opened.", installerOpened: true }),
      skip_update: () => null,
    },
    before: (window) => {
      const realSetInterval = window.setInterval.bind(window);
      window.setInterval = (fn, ms) => {
        periods.push(ms);
        return realSetInterval(fn, 1e9);
      };
    },
  });
  t.after(page.close);
  const el = (id) => page.byId(id);
  await page.window.RudedUI.initUpdater();
  assert.deepEqual(page.bridge.calls[0], { name: "check_for_update", args: { manual: false } });
  assert.deepEqual(periods, [3600000]);
  assert.equal(el("update-title").textContent, "Ruded 1.0.0 is up to date");
  assert.match(el("update-message").textContent, /^Signed updates are checked every 24 hours\. Next automatic check .+\.$/);
  assert.equal(el("update-center").open, false, "the centre keeps its state");
  assert.equal(el("install-update").hidden, true);

  answer = { ...answer, nextCheckAt: null };
  el("check-update").click();
  assert.equal(el("check-update").textContent, "Checking signature…");
  await until(() => el("check-update").textContent === "Check now");
  assert.equal(page.bridge.calls.at(-1).args.manual, true);
  assert.equal(el("update-message").textContent, "Signed updates are checked every 24 hours.");

  answer = "Update check failed and can be retried: offline";
  el("check-update").click();
  await until(() => el("update-title").textContent === "Update check could not finish");
  assert.equal(el("update-message").textContent, "Update check failed and can be retried: offline Nothing was installed. You can retry now.");
  assert.equal(el("update-center").open, true);
  el("update-center").open = false;

  answer = { currentVersion: "1.0.0", nextCheckAt: null, available: offered, managedBy: null };
  el("check-update").click();
  await until(() => el("update-title").textContent === "Ruded 1.1.0 is available");
  assert.equal(el("update-center").open, true);
  assert.match(el("update-message").textContent, /^<i>Faster<\/i> imports\. Published .+\.$/);
  assert.equal(el("update-message").children.length, 0);
  assert.equal(el("install-update").textContent, "Download update");
  assert.equal(el("install-update").hidden, false);
  assert.equal(el("skip-update").hidden, false);

  // Progress events move the bar; total 0 counts as 1.
  const progress = page.bridge.listeners.find((listener) => listener.event === "ruded://update-progress");
  assert.ok(progress, "subscribed to the progress event");
  page.bridge.emit("ruded://update-progress", { stage: "downloading", downloaded: 0, total: 0 });
  assert.equal(el("update-progress").hidden, false);
  assert.equal(el("update-progress").max, 1);
  assert.equal(el("update-message").textContent, "Downloading verified package… 0%");
  page.bridge.emit("ruded://update-progress", { stage: "downloading", downloaded: 1023, total: 2048 });
  assert.equal(el("update-message").textContent, "Downloading verified package… 49%");
  page.bridge.emit("ruded://update-progress", { stage: "verified", downloaded: 2048, total: 2048 });
  assert.equal(el("update-message").textContent, "Download complete. The package passed signed integrity verification.");

  el("install-update").click();
  assert.equal(el("install-update").textContent, "Downloading…");
  await until(() => el("install-update").textContent === "Install update" && !el("install-update").disabled);
  el("install-update").click();
  assert.equal(el("install-update").textContent, "Opening installer…");
  await until(() => el("update-message").textContent === "Installer opened.");
  assert.deepEqual(page.bridge.names().filter((name) => /update$/.test(name) && name !== "check_for_update"), ["download_update", "apply_update"]);

  page.bridge.handlers.apply_update = () => {
    throw "Stop publisher sharing before installing.";
  };
  await until(() => !el("install-update").disabled);
  el("install-update").click();
  await until(() => el("update-message").textContent === "Stop publisher sharing before installing. The current app remains unchanged; retry when ready.");

  // A skipped offer reads "Update skipped version"; skipping forgets the offer.
  answer = { currentVersion: "1.0.0", available: { ...offered, skipped: true }, managedBy: null };
  el("check-update").click();
  await until(() => el("install-update").textContent === "Update skipped version");
  el("skip-update").click();
  await until(() => el("update-title").textContent === "Version 1.1.0 skipped");
  assert.deepEqual(page.bridge.calls.at(-1), { name: "skip_update", args: { version: "1.1.0" } });
  assert.equal(el("update-message").textContent, "A newer version will still appear automatically. Use Check now to reconsider this version.");
  assert.ok(el("install-update").hidden && el("skip-update").hidden);

  answer = { currentVersion: "1.0.0", available: offered, managedBy: null };
  el("check-update").click();
  await until(() => el("update-title").textContent === "Ruded 1.1.0 is available");
  page.bridge.handlers.skip_update = () => {
    throw "disk full";
  };
  el("skip-update").click();
  await until(() => el("update-message").textContent === "disk full You can retry.");

  answer = { currentVersion: "1.0.0", available: null, managedBy: "the system package manager" };
  el("check-update").click();
  await until(() => el("update-title").textContent === "Updates managed by the system package manager");
  assert.equal(el("check-update").hidden, true);
  assert.equal(el("update-message").textContent, "This installation receives updates through the system package manager.");
});

test("the update centre shows a recorded install failure with the offer, and a build whose checks are off", async (t) => {
  const offered = { version: "1.1.0", releaseNotes: "Fixes.", publishedAt: 1765800000, skipped: false, downloaded: true };
  const failure = "The installer ended with status 100: E: Could not get lock /var/lib/dpkg/lock-frontend.";
  let answer = { currentVersion: "1.0.0", available: offered, managedBy: null, unavailable: null, installFailure: failure };
  const page = loadPage({
    scripts: ["common.js"],
    handlers: {
      check_for_update: () => answer,
      apply_update: () => ({ message: "Installer opened.", installerOpened: true }),
    },
    before: (window) => {
      window.setInterval = () => 0;
    },
  });
  t.after(page.close);
  const el = (id) => page.byId(id);
  await page.window.RudedUI.initUpdater();
  assert.equal(el("update-center").open, true);
  assert.equal(el("update-title").textContent, "Ruded 1.1.0 was not installed");
  assert.equal(el("update-message").textContent, `${failure} The current app remains unchanged; retry when ready.`);
  assert.equal(el("install-update").textContent, "Install update");
  assert.equal(el("install-update").hidden, false);
  el("install-update").click();
  await until(() => el("update-message").textContent === "Installer opened.");
  assert.deepEqual(page.bridge.names().filter((name) => name === "apply_update"), ["apply_update"]);

  // Once the record is gone the offer reads as usual.
  answer = { ...answer, installFailure: null };
  el("check-update").click();
  await until(() => el("update-title").textContent === "Ruded 1.1.0 is available");

  answer = { currentVersion: "1.0.0", available: null, managedBy: null,
             unavailable: "This build has no release key, so it does not check for updates.", installFailure: null };
  el("check-update").click();
  await until(() => el("update-title").textContent === "Update checks are off");
  assert.equal(el("update-message").textContent, "This build has no release key, so it does not check for updates.");
  assert.equal(el("check-update").hidden, true);
  assert.equal(el("install-update").hidden, true);
  assert.equal(el("skip-update").hidden, true);
});

test("a failed progress subscription leaves the update centre working", async (t) => {
  const page = loadPage({
    scripts: ["common.js"],
    handlers: { check_for_update: () => ({ currentVersion: "1.0.0", available: null }) },
    before: (window) => {
      window.__RUDED__.event.listen = () => {
        throw new Error("events unavailable");
      };
    },
  });
  t.after(page.close);
  await page.window.RudedUI.initUpdater();
  assert.equal(page.byId("update-title").textContent, "Ruded 1.0.0 is up to date");
});
