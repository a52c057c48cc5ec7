// The desktop shell end to end: the window, the packed pages and their policy, the command
// bridge and its dispatcher, events, navigation and the QR commands, on the real binary.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { execFileSync, spawn, spawnSync } from "node:child_process";
import { readFileSync, readdirSync, writeFileSync, existsSync, mkdirSync, statSync, symlinkSync } from "node:fs";
import { join } from "node:path";
import { startApp, invoke, invokeBytes, testHook, sleep, artifacts, openedLinksFile, appOrigin, root, binary } from "./harness.mjs";

const sourceDir = process.env.RUDED_SOURCE_DIR;
let app;
let driver;

before(async () => {
  app = await startApp();
  driver = app.driver;
});

after(async () => {
  await app?.stop();
});

test("the first screen is the author page in the 1180 x 780 window, kept as an artefact", async () => {
  assert.equal(await driver.getCurrentUrl(), `${appOrigin}/author.html`);
  // The window's own title (the page's document title does not replace it).
  assert.match(execFileSync("xwininfo", ["-root", "-tree"]).toString(), /"Ruded Author": \("ruded-author" "Ruded-author"\)\s+1180x780/);
  const rect = await driver.manage().window().getRect();
  assert.deepEqual([rect.width, rect.height], [1180, 780]);
  assert.deepEqual(await driver.executeScript("return [innerWidth, innerHeight, isSecureContext]"), [1180, 780, true]);
  // The page's start-up settles first: its text and running animations unchanged for 1.5 s.
  let text = null;
  for (let i = 0, stable = 0; i < 100 && stable < 15; i += 1) {
    const now = await driver.executeScript(
      "return document.body.innerText + document.getAnimations().filter((a) => a.playState === 'running').length");
    stable = now === text ? stable + 1 : 0;
    text = now;
    await sleep(100);
  }
  mkdirSync(artifacts, { recursive: true });
  writeFileSync(join(artifacts, "first-screen.png"), Buffer.from(await driver.takeScreenshot(), "base64"));
});

test("the window cannot be made smaller than 720 x 620", async () => {
  await driver.manage().window().setRect({ width: 400, height: 300 });
  const rect = await driver.manage().window().getRect();
  assert.ok(rect.width >= 720 && rect.height >= 620, `window shrank to ${rect.width} x ${rect.height}`);
  await driver.manage().window().setRect({ width: 1180, height: 780 });
});

test("a bridge round trip answers the contract record with its members in order", async () => {
  const answer = await invoke(driver, "v1_contract_info");
  assert.equal(answer.ok, true);
  assert.deepEqual(answer.value, { version: 1, eventName: "ruded://v1/state", uiLocales: ["vi", "en", "zh-Hans", "ja", "ko"] });
  assert.deepEqual(answer.keys, ["version", "eventName", "uiLocales"]);
  assert.deepEqual(await invoke(driver, "publisher_backup_limit"), { ok: true, value: 2231435264, keys: null });
});

test("names that are not commands answer not found, as a plain string", async () => {
  for (const name of ["nope", "export_reader_vault", "V1_contract_info", "v1_contract_info ", " app_status", "", "café:日本", "9:x"]) {
    const answer = await invoke(driver, name, {});
    assert.deepEqual([answer.ok, answer.error, answer.type], [false, `Command ${name} not found`, "string"], name);
  }
});

test("arguments are decoded with the bridge's texts, the device secret first", async () => {
  const cases = [
    // The device secret comes before every JSON argument; a page's passphrase is ignored.
    ["author_gift_state", {}, "Unlock your device vault first."],
    ["prepare_author_gift", { chapterId: "c", selectedTotal: 256 }, "Unlock your device vault first."],
    ["create_publisher", { passphrase: "typed by the page" }, "Unlock your device vault first."],
    ["publish_chapter", {}, "Unlock your device vault first."],
    ["skip_update", {}, "invalid args `version` for command `skip_update`: command skip_update missing required key version"],
    ["skip_update", { version: null }, "invalid args `version` for command `skip_update`: invalid type: null, expected a string"],
    ["check_for_update", { manual: "yes" }, "invalid args `manual` for command `check_for_update`: invalid type: string \"yes\", expected a boolean"],
    ["load_author_preview_page_chunk", { renderId: -1, pageIndex: 0, offset: 0 },
      "invalid args `renderId` for command `load_author_preview_page_chunk`: invalid value: integer `-1`, expected u64"],
    ["load_author_preview_page_chunk", { renderId: 1.5, pageIndex: 0, offset: 0 },
      "invalid args `renderId` for command `load_author_preview_page_chunk`: invalid type: floating point `1.5`, expected u64"],
    ["load_author_preview_page_chunk", { renderId: 1, offset: 0 },
      "invalid args `pageIndex` for command `load_author_preview_page_chunk`: command load_author_preview_page_chunk missing required key pageIndex"],
    ["discard_staged_chapter_pages", { stagedPages: ["a", 1] },
      "invalid args `stagedPages` for command `discard_staged_chapter_pages`: invalid type: integer `1`, expected a string"],
    ["save_author_draft", { draft: "x" },
      "invalid args `draft` for command `save_author_draft`: invalid type: string \"x\", expected struct AuthorDraft"],
    // Decoded completely: the transaction status body checks the chain ID first.
    ["wallet_transaction_status", { rpcUrl: "", chainId: "", tokenAddress: "", transactionHash: "" },
      "Enter a valid Sei chain ID."],
    // The updater is wired in: nothing has been checked yet.
    ["skip_update", { version: "1.0.1", unknownKey: [1] }, "That update is no longer pending."],
    ["apply_update", {}, "Check for an update before installing."],
    // The native file reads are wired in: a desktop path is not a picked content address.
    ["stat_native_file", { path: "/etc/hostname" }, "The selected file URI is invalid."],
    ["read_native_file_chunk", { readToken: "native-file-9", offset: 0 }, "The native file read is no longer active."],
    // The share-link rules are wired in: "ruded://x" binds no publisher.
    ["generate_publisher_qr", { publisherLink: "ruded://x" }, "Enter a valid Ruded publisher, chapter, or public share link."],
  ];
  for (const [name, args, error] of cases) {
    assert.deepEqual(await invoke(driver, name, args), { ok: false, error, type: "string" }, `${name} ${JSON.stringify(args)}`);
  }
  assert.deepEqual(await invoke(driver, "discard_native_file_read", { readToken: "native-file-9" }), { ok: true, value: null, keys: null });
});

test("a bytes payload fails for a command with keys and passes for one without", async () => {
  assert.deepEqual(await invokeBytes(driver, "skip_update", [1, 2, 3]), {
    ok: false,
    error: "invalid args `version` for command `skip_update`: command skip_update expected a value for key version but the IPC call used a bytes payload",
  });
  assert.deepEqual(await invokeBytes(driver, "download_update", [1, 2, 3]), {
    ok: false,
    error: "Check for an update before downloading.",
  });
});

test("a page chunk crosses as bytes beside its arguments, checked as its Base64 form is", async () => {
  const answers = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const invoke = window.__RUDED__.core.invoke;
    const settle = (call) => call.then((value) => ({ ok: true, value }), (error) => ({ ok: false, error }));
    (async () => {
      const importToken = await invoke("begin_chapter_page_import");
      const large = new Uint8Array(524288 + 3).fill(7);
      const out = [];
      // A window of a larger buffer sends that window only.
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, large.subarray(2, 524290))));
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, new Uint8Array([65, 66]).buffer)));
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, large)));
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, new Uint8Array(0))));
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, new Uint16Array([0x4443]))));
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, "QUI=")));
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken, chunkBase64: "QUI=" })));
      await invoke("discard_chapter_page_import", { importToken });
      out.push(await settle(invoke("stage_chapter_page_chunk", { importToken }, new Uint8Array([1]))));
      return out;
    })().then(done, (error) => done(String(error)));`);
  assert.deepEqual(answers, [
    { ok: true, value: 524288 },
    { ok: true, value: 524290 },
    { ok: false, error: "The source page chunk is invalid." },
    { ok: false, error: "The source page chunk is invalid." },
    { ok: true, value: 524292 },
    { ok: false, error: "The bytes of a command call must be an ArrayBuffer or a typed array." },
    { ok: true, value: 524294 },
    { ok: false, error: "Start the file transfer again." },
  ]);
});

test("two calls of one task command at the same moment both run", async () => {
  const answers = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const call = () => window.__RUDED__.core.invoke("skip_update", {}).then(() => "ok", (e) => e);
    Promise.all([call(), call(), window.__RUDED__.core.invoke("v1_contract_info")]).then(done);`);
  assert.equal(answers[0], answers[1]);
  assert.match(answers[0], /missing required key version/);
  assert.equal(answers[2].version, 1);
});

test("the packed pages are served with their media types, and the policy on HTML only", async () => {
  const served = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const paths = arguments[0];
    Promise.all(paths.map(async (path) => {
      const response = await fetch(path);
      const body = new Uint8Array(await response.arrayBuffer());
      return { path, status: response.status, type: response.headers.get("content-type"),
               policy: response.headers.get("content-security-policy"), body: Array.from(body) };
    })).then(done, (e) => done(String(e)));`,
    ["/author.html", "/author", "/styles.css", "/common.js", "/", "/missing.js", "/author.html/"]);
  const byPath = Object.fromEntries(served.map((answer) => [answer.path, answer]));
  const uiDir = join(sourceDir, "ui");
  // A script is a file of ui/ or a folder of its pieces, which the packer joins in name order.
  const scripts = readdirSync(uiDir).filter((name) => name.endsWith(".js") || statSync(join(uiDir, name)).isDirectory())
    .map((name) => name.replace(/(\.js)?$/, ".js")).sort();
  const source = (name) => {
    const folder = join(uiDir, name.slice(0, -3));
    if (!existsSync(folder)) return readFileSync(join(uiDir, name), "utf8");
    return readdirSync(folder).filter((piece) => piece.endsWith(".js")).sort().map((piece) => readFileSync(join(folder, piece), "utf8")).join("");
  };
  // The packer writes the build's public link base into the scripts before it hashes them.
  const base = JSON.stringify(process.env.RUDED_PUBLIC_LINK_BASE ?? "https://ruded.example/open");
  const packed = (name) => source(name).replaceAll('"@RUDED_PUBLIC_LINK_BASE@"', base);
  const hashes = scripts.map((name) => `'sha256-${createHash("sha256").update(packed(name)).digest("base64")}'`);
  assert.ok(hashes.length > 0);

  const page = byPath["/author.html"];
  assert.equal(page.status, 200);
  assert.equal(page.type, "text/html");
  assert.deepEqual(Buffer.from(page.body), readFileSync(join(uiDir, "author.html")));
  const directives = Object.fromEntries(page.policy.split("; ").map((d) => [d.split(" ")[0], d.split(" ").slice(1)]));
  assert.deepEqual(directives["default-src"], ["'self'"]);
  assert.deepEqual(directives["script-src"], ["'self'", ...hashes]);
  assert.deepEqual(directives["img-src"], ["'self'", "blob:"]);
  assert.deepEqual(directives["style-src"], ["'self'", "'unsafe-inline'"]);
  assert.ok(!page.policy.includes("http:"), page.policy);

  assert.deepEqual([byPath["/author"].status, byPath["/author"].type, byPath["/author"].body], [200, "text/html", page.body]);
  assert.equal(byPath["/author"].policy, page.policy);
  assert.deepEqual([byPath["/author.html/"].status, byPath["/author.html/"].type], [200, "text/html"]);
  assert.deepEqual([byPath["/styles.css"].status, byPath["/styles.css"].type, byPath["/styles.css"].policy], [200, "text/css", null]);
  assert.deepEqual(Buffer.from(byPath["/styles.css"].body), readFileSync(join(uiDir, "styles.css")));
  assert.deepEqual([byPath["/common.js"].status, byPath["/common.js"].type], [200, "text/javascript"]);
  assert.equal(byPath["/"].status, 404);
  assert.equal(byPath["/missing.js"].status, 404);
});

test("the policy blocks inline scripts and data: images, and admits inline styles and blob: images", async () => {
  const result = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const violations = [];
    document.addEventListener("securitypolicyviolation", (e) => violations.push(e.effectiveDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.body.appendChild(script);
    const styled = document.createElement("div");
    styled.setAttribute("style", "width: 37px");
    document.body.appendChild(styled);
    const load = (src) => new Promise((resolve) => {
      const image = new Image();
      image.onload = () => resolve("loaded");
      image.onerror = () => resolve("blocked");
      image.src = src;
    });
    const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAAAAAA6fptVAAAACklEQVR4nGNgAAAAAgABSK+kcQAAAABJRU5ErkJggg==";
    const bytes = Uint8Array.from(atob(png), (c) => c.charCodeAt(0));
    const blobUrl = URL.createObjectURL(new Blob([bytes], { type: "image/png" }));
    Promise.all([load(blobUrl), load("data:image/png;base64," + png)]).then(([blob, data]) => {
      setTimeout(() => done({ ran: window.__inlineRan === true, width: styled.offsetWidth, blob, data, violations }), 100);
    });`);
  assert.equal(result.ran, false);
  assert.equal(result.width, 37);
  assert.equal(result.blob, "loaded");
  assert.equal(result.data, "blocked");
  assert.ok(result.violations.some((d) => d.startsWith("script-src")), JSON.stringify(result.violations));
});

test("the clipboard interface of the secure origin takes a copy from a click", async () => {
  await driver.executeScript(`
    const button = document.createElement("button");
    button.id = "copy";
    button.textContent = "Copy";
    button.onclick = () => navigator.clipboard.writeText("copied text").then(
      () => { window.__copied = "ok"; }, (error) => { window.__copied = String(error); });
    document.body.prepend(button);`);
  await driver.findElement({ id: "copy" }).click();
  await driver.wait(async () => (await driver.executeScript("return window.__copied ?? null")) !== null, 5000);
  assert.equal(await driver.executeScript("return window.__copied"), "ok");
  await driver.executeScript("document.getElementById('copy').remove()");
});

test("the bridge is read-only and placed before page scripts", async () => {
  const state = await driver.executeScript(`
    const before = window.__RUDED__;
    try { window.__RUDED__ = null; } catch (e) {}
    return [before === window.__RUDED__, Object.isFrozen(window.__RUDED__), Object.isFrozen(window.__RUDED__.core),
            window.RudedUI.invoke === window.__RUDED__.core.invoke];`);
  // The shared page script found the bridge when it ran: it was there before any page script.
  assert.deepEqual(state, [true, true, true, true]);
});

test("events reach page listeners on their name only, and unlisten stops them", async () => {
  const received = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const seen = [];
    Promise.all([
      window.__RUDED__.event.listen("ruded://v1/state", (e) => seen.push(["state", e.event, e.payload])),
      window.__RUDED__.event.listen("ruded://update-progress", (e) => seen.push(["update", e.event, e.payload])),
    ]).then(([unlistenState]) => {
      window.__e2eUnlisten = unlistenState;
      window.__e2eSeen = seen;
      done(typeof unlistenState);
    });`);
  assert.equal(received, "function");
  await testHook(driver, { emit: { event: "ruded://v1/state", body: '{"event":"link_opened","payload":{"link":"ruded://x\\u2028y"}}' } });
  await testHook(driver, { emit: { event: "ruded://update-progress", body: '{"stage":"downloading","downloaded":1,"total":2}' } });
  await testHook(driver, { emit: { event: "other", body: "1" } });
  await sleep(200);
  await driver.executeScript("window.__e2eUnlisten()");
  await testHook(driver, { emit: { event: "ruded://v1/state", body: '{"late":true}' } });
  await sleep(200);
  const seen = await driver.executeScript("return window.__e2eSeen");
  assert.deepEqual(seen, [
    ["state", "ruded://v1/state", { event: "link_opened", payload: { link: "ruded://x\u2028y" } }],
    ["update", "ruded://update-progress", { stage: "downloading", downloaded: 1, total: 2 }],
  ]);
});

function openedLinks() {
  return existsSync(openedLinksFile) ? readFileSync(openedLinksFile, "utf8").split("\n").filter(Boolean) : [];
}

test("navigation stays on the application's origin; links go to the desktop's handlers", async () => {
  const start = `${appOrigin}/author.html`;
  for (const target of ["https://example.com/escape", "file:///etc/passwd", "http://127.0.0.1:9/", "about:blank", "ruded-app://other/author.html"]) {
    await driver.executeScript("location.href = arguments[0]", target);
    await sleep(300);
    assert.equal(await driver.getCurrentUrl(), start, target);
  }
  assert.deepEqual(openedLinks(), [], "a script's navigation opened something");

  await driver.executeScript(`
    for (const [id, href, target] of arguments[0]) {
      const link = document.createElement("a");
      link.id = id; link.href = href; link.textContent = id; if (target) link.target = target;
      link.style.display = "block";
      document.body.prepend(link);
    }`, [["web-link", "https://example.com/chapter?x=1", ""], ["app-link", "ruded://publisher/abc", ""],
         ["new-window", "https://example.org/new", "_blank"], ["file-link", "file:///etc/hostname", ""]]);
  for (const id of ["web-link", "app-link", "new-window", "file-link"]) {
    await driver.findElement({ id }).click();
    await sleep(300);
    assert.equal(await driver.getCurrentUrl(), start, id);
  }
  for (let i = 0; i < 50 && openedLinks().length < 3; i += 1) await sleep(100);
  assert.deepEqual(openedLinks().sort(), ["https://example.com/chapter?x=1", "https://example.org/new", "ruded://publisher/abc"]);
  assert.equal((await driver.getAllWindowHandles()).length, 1);
});

function pngInfo(bytes) {
  const buffer = Buffer.from(bytes);
  assert.equal(buffer.subarray(1, 4).toString(), "PNG");
  return { width: buffer.readUInt32BE(16), height: buffer.readUInt32BE(20), bitDepth: buffer[24], colourType: buffer[25] };
}

function decodeQr(bytes, name) {
  const file = join(root, name);
  writeFileSync(file, Buffer.from(bytes));
  return execFileSync("zbarimg", ["--quiet", "--raw", "-Sbinary", file]).toString().replace(/\n$/, "");
}

test("the receive QR code renders the lower-cased address as a greyscale PNG", async () => {
  const mixed = "0xAbCdEf0123456789aBcDeF0123456789ABCDEF01";
  const answer = await invoke(driver, "generate_wallet_receive_qr", { address: mixed });
  assert.equal(answer.ok, true);
  const info = pngInfo(answer.value);
  assert.deepEqual([info.bitDepth, info.colourType], [8, 0]);
  assert.equal(info.width, info.height);
  assert.ok(info.width >= 384);
  // 42 characters in byte mode at level M need version 3: 29 modules, 37 with the quiet zone.
  assert.equal(info.width % 37, 0);
  assert.equal(decodeQr(answer.value, "receive.png"), mixed.toLowerCase());
  const lower = await invoke(driver, "generate_wallet_receive_qr", { address: mixed.toLowerCase() });
  assert.deepEqual(lower.value, answer.value);

  for (const address of ["0X" + mixed.slice(2), mixed.slice(0, 41), mixed + "0", mixed.slice(0, 41) + "g", ""]) {
    assert.deepEqual(await invoke(driver, "generate_wallet_receive_qr", { address }),
      { ok: false, error: "payment is not final: invalid EVM address", type: "string" }, address);
  }
});

test("the save dialog hook answers with the harness's path or cancel", async () => {
  assert.equal(await testHook(driver, { saveDialogAnswer: { path: join(root, "backup.zarvovault") } }), true);
  assert.equal(await testHook(driver, { saveDialogAnswer: { cancel: true } }), true);
  assert.equal(await testHook(driver, { saveDialogAnswer: null }), true);
  assert.deepEqual(await testHook(driver, { saveDialogRequests: true }), []);
});

test("website data persists under the data directory across a restart; the web cache lives under the cache directory", async () => {
  await driver.executeScript("localStorage.setItem('ruded-author-setup-v1', 'kept')");
  await app.stop();
  // The cache an earlier version kept under the data directory goes at the next start.
  const data = join(process.env.XDG_DATA_HOME, process.env.RUDED_APP_IDENTIFIER);
  const oldCache = join(data, "webview-cache");
  mkdirSync(join(oldCache, "WebKitCache"), { recursive: true });
  writeFileSync(join(oldCache, "WebKitCache", "entry"), "cached");
  app = await startApp();
  driver = app.driver;
  assert.equal(await driver.executeScript("return localStorage.getItem('ruded-author-setup-v1')"), "kept");
  const webview = join(data, "webview");
  assert.ok(statSync(webview).isDirectory());
  assert.equal(statSync(data).mode & 0o777, 0o700);
  assert.equal(existsSync(oldCache), false);
  const cache = join(process.env.XDG_CACHE_HOME, process.env.RUDED_APP_IDENTIFIER);
  assert.equal(statSync(cache).mode & 0o777, 0o700);
  // This data folder is not the standard one: its cache is keyed as its application id is, so
  // a window on another data folder never writes the same WebKit cache.
  const key = createHash("sha256").update(data).digest("hex").slice(0, 16);
  assert.ok(statSync(join(cache, `webview.f${key}`)).isDirectory());
  assert.equal(existsSync(join(cache, "webview")), false);
});

// Every entry below `folder` with its size and modification time, except the running window's
// own website data, which its webview may write at any moment.
function folderState(folder) {
  const state = {};
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (dir === folder && entry.name.startsWith("webview")) continue;
      const info = statSync(path);
      state[path.slice(folder.length + 1)] = `${info.mode} ${info.size} ${info.mtimeMs}`;
      if (entry.isDirectory()) walk(path);
    }
  };
  walk(folder);
  return state;
}

const topWindows = () =>
  execFileSync("xwininfo", ["-root", "-children"]).toString().split("\n").filter((line) => /"Ruded Author"/.test(line));

test("a second launch on the data folder presents the first window, touches nothing and exits 0", async () => {
  const folder = join(process.env.XDG_DATA_HOME, process.env.RUDED_APP_IDENTIFIER);
  // An import the first window has begun: a second copy's start-up sweep would remove it.
  mkdirSync(join(folder, "publisher-imports"), { recursive: true });
  writeFileSync(join(folder, "publisher-imports", `${"b".repeat(64)}.part`), "begun");
  const before = folderState(folder);
  const presented = await testHook(driver, { presentations: true });
  const windows = topWindows().length;

  // The same folder however it is spelt: through a symlink, or with a doubled slash.
  const link = join(root, "data-link");
  symlinkSync(process.env.XDG_DATA_HOME, link);
  const spellings = [process.env.XDG_DATA_HOME, link, process.env.XDG_DATA_HOME.replace(/\/([^/]*)$/, "//$1")];
  for (const [i, spelling] of spellings.entries()) {
    const env = { ...process.env, XDG_DATA_HOME: spelling };
    const second = spawnSync(binary, [], { env, timeout: 60000, encoding: "utf8" });
    assert.equal(second.status, 0, `${spelling}: ${second.stderr}`);
    assert.equal(await testHook(driver, { presentations: true }), presented + i + 1, spelling);
    assert.equal(topWindows().length, windows, "no second window");
    assert.deepEqual(folderState(folder), before);
  }
  assert.equal(await driver.getCurrentUrl(), `${appOrigin}/author.html`);
});

test("a data folder held from another session is named in one sentence, and left as it was", async () => {
  const folder = join(root, "shared-home", process.env.RUDED_APP_IDENTIFIER);
  mkdirSync(folder, { recursive: true });
  // A copy on another computer holds the lock: its record names another boot.
  const holder = spawn("/usr/bin/python3", ["-c", `
import fcntl, os, struct, sys, time
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT, 0o600)
os.write(fd, b"ruded-instance-v1 00000000-0000-0000-0000-000000000000 1 -\\n")
fcntl.fcntl(fd, fcntl.F_OFD_SETLK, struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 0, 0))
print("held", flush=True)
time.sleep(120)`, join(folder, "instance.lock")], { stdio: ["ignore", "pipe", "inherit"] });
  let second = null;
  try {
    await new Promise((resolve) => holder.stdout.once("data", resolve));
    const before = folderState(folder);
    const env = { ...process.env, XDG_DATA_HOME: join(root, "shared-home") };
    second = spawn(binary, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    let stderr = "";
    second.stderr.on("data", (chunk) => { stderr += chunk; });
    const exited = new Promise((resolve) => second.once("exit", (code) => resolve(code)));
    const sentence = `Ruded Author is already running with the data folder ${folder} in another session or on another computer; close it there, then start Ruded Author again.`;
    let dialog = null;
    for (let i = 0; i < 100 && !dialog; i += 1) {
      await sleep(100);
      dialog = topWindows().find((line) => !/1180x780/.test(line)) ?? null;
    }
    assert.ok(dialog, "no message window");
    // GTK may add warnings of its own (no accessibility bus) after the sentence.
    assert.equal(stderr.split("\n")[0], sentence);
    mkdirSync(join(artifacts, "pages"), { recursive: true });
    execFileSync("import", ["-window", dialog.trim().split(" ")[0], join(artifacts, "pages", "folder-in-use.png")]);
    second.kill("SIGTERM");
    await exited;
    second = null;
    assert.deepEqual(folderState(folder), before);
  } finally {
    second?.kill("SIGKILL");
    holder.kill();
  }
});
