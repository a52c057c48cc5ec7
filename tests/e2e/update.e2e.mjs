// The update panel as a user meets it: the automatic check finds a signed release, the user
// downloads it (with progress) and installs it, and the program hands over to the launcher
// and exits. The release is this build's own Debian package at a higher version, made by
// CPack at test time, signed with the build's test release key and served by nginx over TLS
// from a CA made here. Runs only inside run-update-e2e's sandbox, where the launcher's real
// apt-get and dpkg install it into overlays that vanish afterwards.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { startApp, root, sleep } from "./harness.mjs";
import { click, onboardPublisher, waitFor, waitForScreen } from "./pages.mjs";

const sandbox = process.env.RUDED_UPDATE_SANDBOX;
const build = process.env.RUDED_UPDATE_BUILD;
const launcher = process.env.RUDED_UPDATE_LAUNCHER;
const VERSION = "1.0.1";
const NOTES = "<b>Faster</b> exports & <img src=x onerror=alert(1)> fixes";

function trustSetting(name) {
  const header = readFileSync(join(build, "generated/updater/update_trust.hpp"), "utf8");
  return header.match(new RegExp(`${name} = "([^"]*)"`))[1];
}

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...options });
}

// The test build's package, at a higher version: what a release would publish.
function buildPackage(dir) {
  run("cpack", ["-G", "DEB", "--config", join(build, "CPackConfig.cmake"), "-B", dir,
    "-D", `CPACK_PACKAGE_VERSION=${VERSION}`, "-D", `CPACK_DEBIAN_FILE_NAME=ruded-author-${VERSION}-amd64.deb`]);
  return join(dir, `ruded-author-${VERSION}-amd64.deb`);
}

// nginx over TLS for the update host, from a CA at the path this build trusts, on the
// address the build maps the host to (inside the sandbox's own network).
function serveRelease(host, connectTo, pkg) {
  const dir = join(sandbox, "server");
  const www = join(dir, "www");
  const releaseDir = join(www, `releases/native-v${VERSION}`);
  mkdirSync(releaseDir, { recursive: true });
  const caFile = trustSetting("kUpdateCaFile");
  mkdirSync(join(caFile, ".."), { recursive: true });
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", join(dir, "ca.key"), "-out", caFile, "-days", "2", "-subj", "/CN=Ruded update test CA"]);
  run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", join(dir, "server.key"), "-out", join(dir, "server.csr"), "-subj", `/CN=${host}`]);
  writeFileSync(join(dir, "ext.cnf"), `subjectAltName=DNS:${host}\n`);
  run("openssl", ["x509", "-req", "-in", join(dir, "server.csr"), "-CA", caFile, "-CAkey", join(dir, "ca.key"),
    "-CAcreateserial", "-out", join(dir, "server.pem"), "-days", "2", "-extfile", join(dir, "ext.cnf")]);

  const bytes = readFileSync(pkg);
  writeFileSync(join(releaseDir, `ruded-author-${VERSION}-amd64.deb`), bytes);
  const manifest = JSON.stringify({
    schema: 1,
    role: "author",
    version: VERSION,
    publishedAt: Math.floor(Date.now() / 1000) - 3600,
    releaseNotes: NOTES,
    rolloutPercentage: 100,
    targets: {
      "linux-x86_64-deb": {
        url: `https://${host}/releases/native-v${VERSION}/ruded-author-${VERSION}-amd64.deb`,
        sha256: createHash("sha256").update(bytes).digest("hex"),
        size: bytes.length,
        kind: "deb",
      },
    },
  });
  writeFileSync(join(dir, "manifest"), manifest);
  run("openssl", ["pkeyutl", "-sign", "-rawin", "-inkey", join(build, "update-test-key/release-private.pem"),
    "-in", join(dir, "manifest"), "-out", join(dir, "signature")]);
  writeFileSync(join(www, "ruded-author-update.json"), JSON.stringify({
    schema: 1,
    manifest: Buffer.from(manifest).toString("base64"),
    signature: readFileSync(join(dir, "signature")).toString("base64"),
  }));

  const [, , address, port] = connectTo.split(":");
  const temps = ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"].map((t) => `  ${t}_temp_path ${dir}/${t};`).join("\n");
  writeFileSync(join(dir, "nginx.conf"), `daemon off;
master_process off;
error_log ${dir}/error.log;
pid ${dir}/nginx.pid;
events { worker_connections 64; }
http {
  log_format plain '$request $status';
  access_log ${dir}/access.log plain;
${temps}
  server {
    listen ${address}:${port} ssl;
    server_name ${host};
    ssl_certificate ${dir}/server.pem;
    ssl_certificate_key ${dir}/server.key;
    root ${www};
  }
}
`);
  const nginx = spawn("/usr/sbin/nginx", ["-p", dir, "-c", join(dir, "nginx.conf"), "-e", join(dir, "error.log")], {
    stdio: "ignore",
  });
  return { nginx, log: join(dir, "access.log"), size: bytes.length };
}

function installed() {
  try {
    return run("dpkg-query", ["-W", "-f=${Version} ${db:Status-Status}", "ruded-author"]);
  } catch {
    return "";
  }
}

function installCopies(dir) {
  const found = [];
  const walk = (at) => {
    for (const name of readdirSync(at)) {
      const path = join(at, name);
      if (!statSync(path).isDirectory()) continue;
      if (name.startsWith("update-install-")) found.push(path);
      else walk(path);
    }
  };
  walk(dir);
  return found;
}

async function until(predicate, what, timeout) {
  const deadline = Date.now() + timeout;
  while (!predicate()) {
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await sleep(200);
  }
}

let app;
let driver;
let server;

before(async () => {
  assert.ok(sandbox && build, "run through run-update-e2e");
  assert.equal(installed(), "", "ruded-author is not installed before the test");
  const pkg = buildPackage(join(sandbox, "cpack"));
  server = serveRelease(trustSetting("kUpdateHost"), trustSetting("kUpdateConnectTo"), pkg);
  await sleep(300);
});

after(async () => {
  await app?.stop().catch(() => {});
  server?.nginx.kill();
});

test("the update panel checks, downloads with progress and installs the signed package", { timeout: 400000 }, async () => {
  // A device through onboarding, as in the author page's tests.
  app = await startApp();
  driver = app.driver;
  await onboardPublisher(driver, "Studio Nine");
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  // The start-up ends on the dashboard, which would close a sheet opened before it.
  await waitFor(driver, `document.getElementById("device-state").textContent === "Publisher vault ready"
    && !document.getElementById("author-dashboard").hidden`, "the dashboard after start-up");
  await driver.executeScript(`document.getElementById("open-author-settings").click()`);
  await waitFor(driver, `!document.getElementById("author-settings-panel").hidden`, "the settings sheet");

  // The automatic check found the release and opened the centre; the notes are text.
  await waitFor(driver, `document.getElementById("update-title").textContent === "Ruded ${VERSION} is available"`,
    "the offer", 30000);
  const offer = await driver.executeScript(`
    const message = document.getElementById("update-message");
    return { open: document.getElementById("update-center").open, text: message.textContent,
             elements: message.querySelectorAll("*").length, button: document.getElementById("install-update").textContent };`);
  assert.equal(offer.open, true);
  assert.ok(offer.text.startsWith(`${NOTES} Published `), offer.text);
  assert.equal(offer.elements, 0);
  assert.equal(offer.button, "Download update");
  const manifestRequests = readFileSync(server.log, "utf8").split("\n").filter((l) => l.startsWith("GET /ruded-author-update.json"));
  assert.equal(manifestRequests.length, 1, "the reload answered from the day's cache");

  // Download: progress events move the bar; the end says the package verified.
  await driver.executeScript(`
    window.__updateProgress = [];
    window.__RUDED__.event.listen("ruded://update-progress", (e) => window.__updateProgress.push(e.payload));`);
  await click(driver, "install-update");
  await waitFor(driver, `document.getElementById("install-update").textContent === "Install update"`, "the download", 120000);
  const downloaded = await driver.executeScript(`return {
    message: document.getElementById("update-message").textContent,
    bar: [document.getElementById("update-progress").hidden, document.getElementById("update-progress").value,
          document.getElementById("update-progress").max],
    progress: window.__updateProgress };`);
  assert.equal(downloaded.message, "Download complete. The package passed signed integrity verification.");
  assert.deepEqual(downloaded.bar, [false, server.size, server.size]);
  assert.deepEqual(downloaded.progress[0], { stage: "downloading", downloaded: 0, total: server.size });
  assert.deepEqual(downloaded.progress.at(-1), { stage: "verified", downloaded: server.size, total: server.size });
  assert.ok(downloaded.progress.length >= 3, JSON.stringify(downloaded.progress.length));

  // Install: the program starts the launcher and exits with status 0. The start-up's wallet
  // overview holds the publisher operation while it reads the chain (here: no network, so until
  // its request fails), and an install meanwhile is refused as the publisher being busy.
  await waitFor(driver, `(() => { const b = document.getElementById("refresh-author-wallet");
    return !b.disabled && b.textContent === "Refresh"; })()`, "the wallet overview to end", 60000);
  await driver.executeScript(`document.getElementById("install-update").click()`);
  await until(() => existsSync(join(sandbox, "app-status")), "the program to exit", 60000).catch(async (error) => {
    const said = await driver.executeScript(`return document.getElementById("update-message").textContent`).catch(String);
    throw new Error(`${error.message}; the update panel says: ${said}`);
  });
  assert.equal(readFileSync(join(sandbox, "app-status"), "utf8").trim(), "0");

  // The launcher, in a session of its own, ran apt-get, which installed the package; the
  // verified copy is gone.
  await until(() => installCopies(root).length === 0, "the launcher to finish", 240000);
  assert.equal(installed(), `${VERSION} installed`);
  const [session, ...args] = readFileSync(join(sandbox, "apt-session"), "utf8").trim().split(" ");
  assert.notEqual(session, readFileSync(join(sandbox, "app-session"), "utf8").trim());
  assert.match(args.join(" "), new RegExp(`^/bin/sh ${launcher} /.*/update-install-[^/]+/ruded-author-${VERSION}-amd64\\.deb$`));
  assert.ok(existsSync("/usr/bin/ruded-author"));
  assert.ok(existsSync(launcher));
});
