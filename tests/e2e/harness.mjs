// End-to-end harness: starts WebKitWebDriver and the real application under it, and gives
// the tests small helpers to call commands through the page's own bridge.
import { spawn } from "node:child_process";
import { createServer } from "node:net";
import { setTimeout as sleep } from "node:timers/promises";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const { Builder } = require("selenium-webdriver");

export const binary = process.env.RUDED_E2E_BINARY;
export const artifacts = process.env.RUDED_E2E_ARTIFACTS;
export const root = process.env.RUDED_E2E_ROOT;
export const openedLinksFile = process.env.RUDED_E2E_OPENED;
export const appOrigin = "ruded-app://author";

// A loopback TCP port that was free a moment ago.
export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(port, child) {
  for (let i = 0; i < 100; i += 1) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const response = await fetch(`http://127.0.0.1:${port}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(100);
  }
  throw new Error("WebKitWebDriver did not start");
}

// Starts the application under WebKitWebDriver; resolves once the start page has loaded.
export async function startApp() {
  const port = await freePort();
  // Its own process group, so that a session that no longer answers can be ended with the
  // window it started: a window left behind keeps the test's output open until CTest's timeout.
  const driverProcess = spawn("WebKitWebDriver", [`--port=${port}`],
    { stdio: ["ignore", "ignore", "inherit"], detached: true });
  await waitForDriver(port, driverProcess);
  const driver = await new Builder()
    .usingServer(`http://127.0.0.1:${port}`)
    .withCapabilities({ browserName: "Ruded Author", "webkitgtk:browserOptions": { binary, args: [] } })
    .build();
  await driver.wait(async () => (await driver.executeScript("return document.readyState")) === "complete", 10000);
  return {
    driver,
    async stop() {
      let failure = null;
      const quitting = driver.quit().then(() => true, (error) => { failure = error; return false; });
      const quit = await Promise.race([quitting, sleep(20000, false, { ref: false })]);
      if (quit) {
        driverProcess.kill();
        return;
      }
      try {
        process.kill(-driverProcess.pid, "SIGKILL");
      } catch {
        // already gone
      }
      throw failure ?? new Error("WebKitWebDriver did not end the session within 20 s");
    },
  };
}

// Calls a command through window.__RUDED__.core.invoke; resolves { ok, value } or { ok: false, error }.
export async function invoke(driver, name, args) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__RUDED__.core.invoke(arguments[0], arguments[1] === null ? undefined : arguments[1]).then(
       (value) => done({ ok: true, value, keys: value && typeof value === "object" ? Object.keys(value) : null }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    name,
    args === undefined ? null : args,
  );
}

// Calls a command with a raw byte payload.
export async function invokeBytes(driver, name, bytes) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__RUDED__.core.invoke(arguments[0], new Uint8Array(arguments[1])).then(
       (value) => done({ ok: true, value }), (error) => done({ ok: false, error }));`,
    name,
    bytes,
  );
}

// Posts to the test build's hook handler and resolves with its reply.
export async function testHook(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.webkit.messageHandlers.rudedTest.postMessage(arguments[0]).then(done, (e) => done({ error: String(e) }));`,
    message,
  );
}

export { sleep };
