// The update panel as a user meets it: the automatic check finds a signed release, the user
// downloads it (with progress) and installs it, and the program hands over to the launcher
// and exits; what the launcher's apt-get then does is shown at the next start. The releases
// are served by nginx over TLS from a CA made here and signed with the build's test release
// key: 1.0.1, a package whose dependency no repository has, then 1.0.2, this build's own
// Debian package at that version, made by CPack at test time. On the way to a good install
// of 1.0.2 the launcher is killed while apt waits to run dpkg, and the dpkg lock is held by
// another process; after each failure the program restarts and shows it, with the install
// offered again. Runs only inside run-update-e2e's sandbox, where the launcher's real
// apt-get and dpkg install into overlays that vanish afterwards.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from "node:fs";
import { createHash } from "node:crypto";
import { join } from "node:path";
import { startApp, root, artifacts, sleep } from "./harness.mjs";
import { click, onboardPublisher, settle, waitFor, waitForScreen } from "./pages.mjs";

const sandbox = process.env.RUDED_UPDATE_SANDBOX;
const build = process.env.RUDED_UPDATE_BUILD;
const launcher = process.env.RUDED_UPDATE_LAUNCHER;
const dataDirectory = join(root, "data", process.env.RUDED_APP_IDENTIFIER);
const installRecord = join(dataDirectory, "update-install.status");
const appStatus = join(sandbox, "app-status");
const aptSession = join(sandbox, "apt-session");
const holdDpkg = join(sandbox, "hold-dpkg");
const BROKEN = "1.0.1";
const VERSION = "1.0.2";
const NOTES = "<b>Faster</b> exports & <img src=x onerror=alert(1)> fixes";
const KEPT = "The current app remains unchanged; retry when ready.";

function trustSetting(name) {
  const header = readFileSync(join(build, "generated/updater/update_trust.hpp"), "utf8");
  return header.match(new RegExp(`${name} = "([^"]*)"`))[1];
}

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], ...options });
}

// The test build's package, at a higher version: what a release would publish. cpack
// packages a test build only when told it is for its own tests.
function buildPackage(dir) {
  run("cpack", ["-G", "DEB", "--config", join(build, "CPackConfig.cmake"), "-B", dir, "-D", "CPACK_RUDED_TEST_PACKAGE=ON",
    "-D", `CPACK_PACKAGE_VERSION=${VERSION}`, "-D", `CPACK_DEBIAN_FILE_NAME=ruded-author-${VERSION}-amd64.deb`]);
  return join(dir, `ruded-author-${VERSION}-amd64.deb`);
}

// A release whose package depends on a package that no repository has.
function brokenPackage(dir) {
  const tree = join(dir, "broken");
  mkdirSync(join(tree, "DEBIAN"), { recursive: true });
  writeFileSync(join(tree, "DEBIAN/control"), `Package: ruded-author
Version: ${BROKEN}
Architecture: amd64
Maintainer: Ruded <packages@ruded.example>
Depends: ruded-missing-dependency
Description: Ruded Author (a release that cannot be installed)
`);
  const pkg = join(dir, `ruded-author-${BROKEN}-amd64.deb`);
  run("dpkg-deb", ["--root-owner-group", "-Znone", "--build", tree, pkg]);
  return pkg;
}

// nginx over TLS for the update host, from a CA at the path this build trusts, on the
// address the build maps the host to (inside the sandbox's own network).
function serveReleases(host, connectTo) {
  const dir = join(sandbox, "server");
  const www = join(dir, "www");
  mkdirSync(www, { recursive: true });
  const caFile = trustSetting("kUpdateCaFile");
  mkdirSync(join(caFile, ".."), { recursive: true });
  run("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", join(dir, "ca.key"), "-out", caFile, "-days", "2", "-subj", "/CN=Ruded update test CA"]);
  run("openssl", ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
    "-keyout", join(dir, "server.key"), "-out", join(dir, "server.csr"), "-subj", `/CN=${host}`]);
  writeFileSync(join(dir, "ext.cnf"), `subjectAltName=DNS:${host}\n`);
  run("openssl", ["x509", "-req", "-in", join(dir, "server.csr"), "-CA", caFile, "-CAkey", join(dir, "ca.key"),
    "-CAcreateserial", "-out", join(dir, "server.pem"), "-days", "2", "-extfile", join(dir, "ext.cnf")]);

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
  return { nginx, dir, www, host, log: join(dir, "access.log") };
}

// The release of `version` with the package `pkg`, signed: the manifest the service serves.
function publish(server, version, pkg) {
  const releaseDir = join(server.www, `releases/native-v${version}`);
  mkdirSync(releaseDir, { recursive: true });
  const bytes = readFileSync(pkg);
  writeFileSync(join(releaseDir, `ruded-author-${version}-amd64.deb`), bytes);
  const manifest = JSON.stringify({
    schema: 1,
    role: "author",
    version,
    publishedAt: Math.floor(Date.now() / 1000) - 3600,
    releaseNotes: NOTES,
    rolloutPercentage: 100,
    targets: {
      "linux-x86_64-deb": {
        url: `https://${server.host}/releases/native-v${version}/ruded-author-${version}-amd64.deb`,
        sha256: createHash("sha256").update(bytes).digest("hex"),
        size: bytes.length,
        kind: "deb",
      },
    },
  });
  writeFileSync(join(server.dir, "manifest"), manifest);
  run("openssl", ["pkeyutl", "-sign", "-rawin", "-inkey", join(build, "update-test-key/release-private.pem"),
    "-in", join(server.dir, "manifest"), "-out", join(server.dir, "signature")]);
  writeFileSync(join(server.www, "ruded-author-update.json"), JSON.stringify({
    schema: 1,
    manifest: Buffer.from(manifest).toString("base64"),
    signature: readFileSync(join(server.dir, "signature")).toString("base64"),
  }));
  return bytes.length;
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
let lockHolder;

// Starts the program and opens the settings sheet, where the update centre is, once start-up
// has ended (it ends on the dashboard, which would close a sheet opened before).
async function startToSettings({ onboard = false } = {}) {
  app = await startApp();
  driver = app.driver;
  if (onboard) await onboardPublisher(driver, "Studio Nine");
  await waitForScreen(driver, "Welcome back.");
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.body.classList.contains("vault-gated")`, "the gate to open");
  await waitFor(driver, `document.getElementById("device-state").textContent === "Publisher vault ready"
    && !document.getElementById("author-dashboard").hidden
    && document.getElementById("delegation-list").childElementCount > 0`, "the dashboard after start-up");
  await driver.executeScript(`document.getElementById("open-author-settings").click()`);
  await waitFor(driver, `!document.getElementById("author-settings-panel").hidden`, "the settings sheet");
}

async function updateCentre() {
  return driver.executeScript(`return {
    open: document.getElementById("update-center").open,
    title: document.getElementById("update-title").textContent,
    message: document.getElementById("update-message").textContent,
    button: document.getElementById("install-update").textContent,
    buttonHidden: document.getElementById("install-update").hidden };`);
}

// The start-up's wallet overview holds the publisher operation while it reads the chain
// (here: no network, so until its request fails, which a toast then says).
const WALLET_OVERVIEW_ENDED = `(() => { const b = document.getElementById("refresh-author-wallet");
  return !b.disabled && b.textContent === "Refresh"; })()`;

// The update centre in the real window, its buttons in view and no toast over them, kept
// under artifacts/pages.
async function screenshot(name) {
  await waitFor(driver, `!document.getElementById("author-settings-panel").hidden`, "the settings sheet");
  await waitFor(driver, WALLET_OVERVIEW_ENDED, "the wallet overview to end", 60000);
  // Other start-up work may still toast or redraw the sheet: the picture counts only when
  // neither happened while it was taken.
  await driver.executeScript(`if (!window.__viewWatch) {
    window.__viewWatch = true;
    new MutationObserver(() => { window.__viewMoved = true; })
      .observe(document.getElementById("toast"), { attributes: true, childList: true });
    document.addEventListener("scroll", () => { window.__viewMoved = true; }, { capture: true });
  }`);
  let picture = null;
  for (let attempt = 1; picture === null; attempt += 1) {
    if (attempt > 10) throw new Error(`the update centre did not stay in view for ${name}`);
    await waitFor(driver, `!document.getElementById("toast").classList.contains("visible")`, "the toast to go", 30000);
    await driver.executeScript(`document.getElementById("install-update").scrollIntoView({ block: "center" })`);
    await settle(driver);
    await driver.executeScript(`window.__viewMoved = false`);
    const inView = `const box = document.getElementById("install-update").getBoundingClientRect();
      return !window.__viewMoved && !document.getElementById("toast").classList.contains("visible") &&
        box.top >= 0 && box.bottom <= innerHeight;`;
    const before = await driver.executeScript(inView);
    const taken = await driver.takeScreenshot();
    if (before && (await driver.executeScript(inView))) picture = taken;
  }
  mkdirSync(join(artifacts, "pages"), { recursive: true });
  writeFileSync(join(artifacts, "pages", `${name}.png`), Buffer.from(picture, "base64"));
}

// Presses "Install update": the program starts the launcher and exits with status 0. An
// install while the wallet overview runs is refused as the publisher being busy.
async function install() {
  rmSync(appStatus, { force: true });
  await waitFor(driver, WALLET_OVERVIEW_ENDED, "the wallet overview to end", 60000);
  // The click can end the program before WebKit's automation answers the script, so the
  // script's own answer is not awaited as proof: the exit status below is.
  await driver.executeScript(`setTimeout(() => document.getElementById("install-update").click(), 0)`).catch(() => {});
  await until(() => existsSync(appStatus), "the program to exit", 60000).catch(async (error) => {
    const said = await driver.executeScript(`return document.getElementById("update-message").textContent`).catch(String);
    throw new Error(`${error.message}; the update panel says: ${said}`);
  });
  assert.equal(readFileSync(appStatus, "utf8").trim(), "0");
  await app.stop().catch(() => {});
  app = null;
}

async function launcherEnded() {
  await until(() => installCopies(root).length === 0, "the launcher to finish", 240000);
}

// Shown at the next start: the failure, and the install offered again.
async function restartShowsFailure(version, failure) {
  await startToSettings();
  await waitFor(driver, `document.getElementById("update-title").textContent === "Ruded ${version} was not installed"`,
    "the recorded failure", 30000);
  const centre = await updateCentre();
  assert.equal(centre.open, true);
  assert.ok(centre.message.includes(failure) && centre.message.endsWith(` ${KEPT}`), centre.message);
  assert.equal(centre.button, "Install update");
  assert.equal(centre.buttonHidden, false);
  return centre;
}

before(async () => {
  assert.ok(sandbox && build, "run through run-update-e2e");
  assert.equal(installed(), "", "ruded-author is not installed before the test");
  server = serveReleases(trustSetting("kUpdateHost"), trustSetting("kUpdateConnectTo"));
  server.good = buildPackage(join(sandbox, "cpack"));
  server.broken = brokenPackage(join(sandbox, "cpack"));
  publish(server, BROKEN, server.broken);
  await sleep(300);
});

after(async () => {
  await app?.stop().catch(() => {});
  lockHolder?.kill();
  server?.nginx.kill();
});

test("a package whose dependency cannot be met: the failure is shown at the next start", { timeout: 300000 }, async () => {
  await startToSettings({ onboard: true });
  // The automatic check found the release and opened the centre; the notes are text.
  await waitFor(driver, `document.getElementById("update-title").textContent === "Ruded ${BROKEN} is available"`,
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

  await click(driver, "install-update");
  await waitFor(driver, `document.getElementById("install-update").textContent === "Install update"`, "the download", 60000);
  await install();
  await launcherEnded();
  assert.equal(installed(), "");
  assert.match(readFileSync(installRecord, "utf8"), new RegExp(`^package ruded-author-${BROKEN}-amd64\\.deb\nstatus 100\n`));

  await restartShowsFailure(BROKEN, "Depends: ruded-missing-dependency");
  await screenshot("update-failed-dependency");
});

test("a launcher killed on the way leaves its copy, which the next check removes", { timeout: 300000 }, async () => {
  // A manual check finds the good release; the record of the other package goes.
  const size = publish(server, VERSION, server.good);
  await click(driver, "check-update");
  await waitFor(driver, `document.getElementById("update-title").textContent === "Ruded ${VERSION} is available"`,
    "the new offer", 30000);
  assert.equal(existsSync(installRecord), false);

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
  assert.deepEqual(downloaded.bar, [false, size, size]);
  assert.deepEqual(downloaded.progress[0], { stage: "downloading", downloaded: 0, total: size });
  assert.deepEqual(downloaded.progress.at(-1), { stage: "verified", downloaded: size, total: size });
  assert.ok(downloaded.progress.length >= 3, JSON.stringify(downloaded.progress.length));

  // apt waits before it runs dpkg; the launcher's session is killed there, as a logout would.
  writeFileSync(holdDpkg, "");
  rmSync(aptSession, { force: true });
  await install();
  await until(() => existsSync(aptSession), "apt to reach dpkg", 120000);
  const session = Number(readFileSync(aptSession, "utf8").split(" ")[0]);
  process.kill(-session, "SIGKILL");
  rmSync(holdDpkg);
  await until(() => !existsSync(`/proc/${session}`), "the launcher to end", 10000);
  assert.equal(installCopies(root).length, 1, "the killed launcher left its copy");
  assert.match(readFileSync(installRecord, "utf8"), new RegExp(`^package ruded-author-${VERSION}-amd64\\.deb\ncopy update-install-`));

  await restartShowsFailure(VERSION, "The installer stopped before it finished.");
  assert.equal(installCopies(root).length, 0, "the check removed the copy");
  assert.equal(installed(), "");
  await screenshot("update-interrupted");
});

test("the dpkg lock held by another process: shown at the next start, then the retry installs", { timeout: 300000 }, async () => {
  // Another package manager holds dpkg's front-end lock, as unattended-upgrades would.
  lockHolder = spawn("/usr/bin/python3", ["-c", `import fcntl, os, sys, time
fd = os.open("/var/lib/dpkg/lock-frontend", os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
print("locked", flush=True)
time.sleep(600)`], { stdio: ["ignore", "pipe", "inherit"] });
  await new Promise((resolve, reject) => {
    lockHolder.stdout.once("data", resolve);
    lockHolder.once("exit", () => reject(new Error("the lock holder ended")));
  });
  await install();
  await launcherEnded();
  assert.match(readFileSync(installRecord, "utf8"), /\nstatus 100\n[^]*Could not get lock \/var\/lib\/dpkg\/lock-frontend/);
  await restartShowsFailure(VERSION, "Could not get lock /var/lib/dpkg/lock-frontend");
  await screenshot("update-failed-dpkg-lock");

  // The lock is free again: the retry installs, and the record is gone.
  lockHolder.kill();
  await new Promise((resolve) => (lockHolder.exitCode !== null ? resolve() : lockHolder.once("exit", resolve)));
  lockHolder = null;
  rmSync(aptSession, { force: true });
  await install();
  await launcherEnded();
  assert.equal(installed(), `${VERSION} installed`);
  assert.equal(existsSync(installRecord), false);
  // The launcher, in a session of its own, ran apt-get, which installed the package.
  const [session, ...args] = readFileSync(aptSession, "utf8").trim().split(" ");
  assert.notEqual(session, readFileSync(join(sandbox, "app-session"), "utf8").trim());
  assert.match(args.join(" "), new RegExp(`^/bin/sh ${launcher} /.*/update-install-[^/]+/ruded-author-${VERSION}-amd64\\.deb$`));
  assert.ok(existsSync("/usr/bin/ruded-author"));
  assert.ok(existsSync(launcher));
});
