// Optional data seeding in the settings sheet, as a new author tries it: start, start again,
// stop, and after a restart of the program start once more under the same endpoint. The test
// build bootstraps the DHT from no router, so nothing leaves the machine.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, root } from "./harness.mjs";
import { click, reveal, waitFor, waitForScreen } from "./pages.mjs";

const dataDirectory = join(root, "data", process.env.RUDED_APP_IDENTIFIER ?? "app.ruded.author");

let app;
let driver;

async function unlock() {
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `document.getElementById("device-state").textContent !== "Checking this device"`, "start-up to stop");
}

async function openSeedingPanel() {
  await driver.executeScript(`document.getElementById("open-author-settings").click()`);
  await waitFor(driver, `!document.getElementById("author-settings-panel").hidden`, "the settings sheet");
  const summary = await driver.findElement({ css: "#author-data-plane-settings > summary" });
  await (await reveal(driver, summary)).click();
  await waitFor(driver, `document.getElementById("author-data-plane-settings").open`, "the data seeding group");
}

async function panel() {
  return driver.executeScript(`
    const text = (id) => document.getElementById(id).textContent;
    const warning = document.getElementById("author-data-plane-warning");
    return {
      status: text("author-data-plane-status"),
      endpoint: text("author-data-plane-endpoint"),
      output: text("author-data-plane-output"),
      warning: warning.hidden ? null : warning.textContent,
      start: document.getElementById("start-author-data-plane").disabled,
      stop: document.getElementById("stop-author-data-plane").disabled,
    };`);
}

async function startSeeding() {
  await waitFor(driver, `!document.getElementById("start-author-data-plane").disabled`, "the start button");
  await click(driver, "start-author-data-plane");
  await waitFor(driver, `document.getElementById("author-data-plane-status").textContent === "Running"`, "seeding to run");
  await waitFor(driver, `!document.getElementById("stop-author-data-plane").disabled`, "the stop button");
  return panel();
}

before(async () => {
  app = await startApp();
  driver = app.driver;
  await waitForScreen(driver, "Make room for your stories.");
  for (const name of ["prepare_device_vault", "create_publisher"]) {
    const answer = await invoke(driver, name);
    assert.equal(answer.ok, true, `${name}: ${JSON.stringify(answer)}`);
  }
  await driver.executeScript(`
    localStorage.setItem("ruded-author-profile-v1", JSON.stringify({ publisherName: "Seeding Studio" }));
    localStorage.setItem("ruded-author-setup-v1", "complete");
    location.reload();`);
  await unlock();
});

after(async () => {
  await app?.stop();
});

test("data seeding starts, answers a second start with the same run, stops, and keeps its endpoint across a restart", async () => {
  await openSeedingPanel();
  await waitFor(driver, `document.getElementById("author-data-plane-status").textContent === "Stopped"`, "the first status");
  assert.deepEqual(await panel(), {
    status: "Stopped", endpoint: "Not advertised", output: "", warning: null, start: false, stop: true,
  });

  const running = await startSeeding();
  assert.match(running.endpoint, /^[0-9a-f]{64}$/);
  assert.equal(running.output, "Optional encrypted-content sharing is running for this session.");
  assert.equal(running.warning, null);
  assert.equal(running.start, true);

  // A second start (the button is disabled while running; the command itself) answers the run.
  const again = await invoke(driver, "start_data_plane");
  assert.equal(again.ok, true, JSON.stringify(again));
  assert.deepEqual(again.keys, ["enabled", "running", "endpointId", "lastAnnouncementError", "lastRegistrationError", "seeding"]);
  assert.deepEqual(again.value, {
    enabled: true, running: true, endpointId: running.endpoint, lastAnnouncementError: null,
    lastRegistrationError: null, seeding: [],
  });

  await click(driver, "stop-author-data-plane");
  await waitFor(driver, `document.getElementById("author-data-plane-status").textContent === "Stopped"`, "seeding to stop");
  assert.deepEqual(await panel(), {
    status: "Stopped", endpoint: "Not advertised", output: "Optional encrypted-content sharing stopped.",
    warning: null, start: false, stop: true,
  });
  // The stop kept the provider evidence for the next run.
  assert.equal(existsSync(join(dataDirectory, "data-plane-providers.cbor")), true);
  const stoppedAgain = await invoke(driver, "stop_data_plane");
  assert.deepEqual(stoppedAgain.value, { stopped: false, warning: null });

  await app.stop();
  app = await startApp();
  driver = app.driver;
  await unlock();
  await openSeedingPanel();
  const restarted = await startSeeding();
  assert.equal(restarted.endpoint, running.endpoint);

  // Closing the program while seeding runs stops it as the stop button does: evidence saved.
  const providers = join(dataDirectory, "data-plane-providers.cbor");
  rmSync(providers);
  await app.stop();
  app = null;
  assert.equal(existsSync(providers), true);
});
