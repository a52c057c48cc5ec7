// Reading picked files: the reader fallbacks of readFileBytes, and the chunked native reads
// of an Android webview with their checks on every chunk answer.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const { loadPage, plain } = require("./support/page");

const ANDROID = "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko)";

test("readFileBytes reads a real picked file and Base64-encodes it", async (t) => {
  const page = loadPage({ scripts: ["common.js"] });
  t.after(page.close);
  const bytes = crypto.randomBytes(70000);
  const file = new page.window.File([bytes], "page1.png", { type: "image/png" });
  const read = await page.window.RudedUI.readFileBytes(file);
  assert.deepEqual(Buffer.from(read), bytes);
  assert.equal(await page.window.RudedUI.readFileBase64(file), bytes.toString("base64"));
});

test("a reader that returns short is passed over for the next one", async (t) => {
  const page = loadPage({ scripts: ["common.js"] });
  t.after(page.close);
  const bytes = crypto.randomBytes(1000);
  const real = new page.window.File([bytes], "short.bin");
  // The file's own arrayBuffer answers one byte short; the engine's FileReader reads it whole.
  real.arrayBuffer = async () => bytes.subarray(0, 999).buffer.slice(bytes.byteOffset, bytes.byteOffset + 999);
  const read = await page.window.RudedUI.readFileBytes(real);
  assert.deepEqual(Buffer.from(read), bytes);
});

test("a file no reader can read fails after three passes and 150 ms of pauses", async (t) => {
  const page = loadPage({ scripts: ["common.js"] });
  t.after(page.close);
  let attempts = 0;
  const unreadable = {
    name: "broken.png",
    size: 10,
    arrayBuffer: async () => {
      attempts += 1;
      throw new Error("gone");
    },
  };
  const started = Date.now();
  await assert.rejects(page.window.RudedUI.readFileBytes(unreadable), { message: "Could not read broken.png." });
  assert.ok(Date.now() - started >= 145, "waited 50 ms and 100 ms between the passes");
  assert.equal(attempts, 3, "the file's own reader was tried once per pass");
  await assert.rejects(page.window.RudedUI.readFileBytes({ size: 1, arrayBuffer: async () => new ArrayBuffer(0) }), {
    message: "Could not read file.",
  });
  await assert.rejects(
    page.window.RudedUI.readFileBytes({ size: 1, arrayBuffer: async () => new ArrayBuffer(0) }, "the recovery file"),
    { message: "Could not read the recovery file." }
  );
});

// A native file of `size` bytes served in chunks; `damage(answer, index)` may alter an answer.
function nativeFile(size, { chunk = 524288, damage } = {}) {
  const bytes = crypto.randomBytes(size);
  let index = 0;
  return {
    bytes,
    handlers: {
      begin_native_file_read: ({ path, expectedSize }) => {
        assert.equal(expectedSize, size);
        return `native-file-${path.length}`;
      },
      read_native_file_chunk: ({ offset }) => {
        const end = Math.min(size, offset + chunk);
        const answer = {
          dataBase64: bytes.subarray(offset, end).toString("base64"),
          nextOffset: end,
          complete: end === size,
        };
        const damaged = damage ? damage(answer, index) : answer;
        index += 1;
        return damaged;
      },
      discard_native_file_read: () => null,
    },
  };
}

test("a native read delivers the file in order and releases its token", async (t) => {
  for (const [size, chunks] of [
    [524288, 1],
    [524289, 2],
    [1048577, 3],
  ]) {
    const source = nativeFile(size);
    const page = loadPage({ scripts: ["common.js"], userAgent: ANDROID, handlers: source.handlers });
    const received = [];
    await page.window.RudedUI.readNativeFileChunks("content://x/doc", size, async (bytes, offset, expected) => {
      received.push({ offset, length: bytes.length, expected });
      await new Promise((resolve) => setTimeout(resolve, 1));
    });
    assert.equal(received.length, chunks, `${size} bytes in ${chunks} chunks`);
    assert.deepEqual(
      received.map((chunk) => chunk.offset),
      received.map((_, i) => i * 524288)
    );
    assert.ok(received.every((chunk) => chunk.expected === size));
    assert.deepEqual(page.bridge.callsOf("discard_native_file_read").length, 1);
    assert.equal(page.bridge.names().at(-1), "discard_native_file_read");
    page.close();
  }
});

test("every malformed chunk answer fails and still releases the read token", async (t) => {
  const invalid = "The selected file returned an invalid chunk.";
  const size = 600000;
  const cases = [
    ["complete before the end", (a) => ({ ...a, complete: true })],
    ["complete missing", (a) => ({ dataBase64: a.dataBase64, nextOffset: a.nextOffset })],
    ["complete as text", (a) => ({ ...a, complete: "false" })],
    ["empty data", (a) => ({ ...a, dataBase64: "", nextOffset: 0 })],
    ["missing data", (a) => ({ nextOffset: a.nextOffset, complete: a.complete })],
    ["524,289 bytes", () => ({ dataBase64: Buffer.alloc(524289).toString("base64"), nextOffset: 524289, complete: false })],
    ["next offset skips", (a) => ({ ...a, nextOffset: a.nextOffset + 1 })],
    ["next offset repeats", (a, i) => (i === 1 ? { ...a, nextOffset: 524288 } : a)],
    ["next offset beyond the size", (a, i) => (i === 1 ? { ...a, nextOffset: size + 1 } : a)],
    ["next offset not a number", (a) => ({ ...a, nextOffset: "lots" })],
    ["no answer", () => null],
  ];
  for (const [what, damage] of cases) {
    const source = nativeFile(size, { damage });
    const page = loadPage({ scripts: ["common.js"], userAgent: ANDROID, handlers: source.handlers });
    await assert.rejects(page.window.RudedUI.readNativeFileChunks("/sdcard/a", size, () => {}), { message: invalid }, what);
    assert.equal(page.bridge.callsOf("discard_native_file_read").length, 1, `${what}: token released`);
    page.close();
  }
  // Text that is not Base64 fails with the decoder's own error, also releasing the token.
  const source = nativeFile(size, { damage: (a) => ({ ...a, dataBase64: "@@@@" }) });
  const page = loadPage({ scripts: ["common.js"], userAgent: ANDROID, handlers: source.handlers });
  t.after(page.close);
  await assert.rejects(page.window.RudedUI.readNativeFileChunks("/sdcard/a", size, () => {}), (error) => {
    assert.notEqual(error.message, invalid);
    return true;
  });
  assert.equal(page.bridge.callsOf("discard_native_file_read").length, 1);
});

test("native reads refuse bad sizes before any command, and report the caller's and the native failures", async (t) => {
  const source = nativeFile(10);
  const page = loadPage({ scripts: ["common.js"], userAgent: ANDROID, handlers: source.handlers });
  t.after(page.close);
  const ui = page.window.RudedUI;
  for (const size of [0, -1, 1.5, "abc", Number.MAX_SAFE_INTEGER + 2]) {
    await assert.rejects(ui.readNativeFileChunks("/a", size, () => {}), { message: "The selected file has invalid metadata." });
  }
  assert.deepEqual(page.bridge.calls, []);

  await assert.rejects(
    ui.readNativeFileChunks("/a", 10, () => {
      throw new Error("staging failed");
    }),
    { message: "staging failed" }
  );
  assert.equal(page.bridge.callsOf("discard_native_file_read").length, 1);

  page.bridge.handlers.read_native_file_chunk = () => {
    throw "The selected file changed while it was read.";
  };
  await assert.rejects(ui.readNativeFileChunks("/a", 10, () => {}), (error) => error === "The selected file changed while it was read.");
  assert.equal(page.bridge.callsOf("discard_native_file_read").length, 2);

  page.bridge.handlers.begin_native_file_read = () => {
    throw "File is too large.";
  };
  const before = page.bridge.callsOf("discard_native_file_read").length;
  await assert.rejects(ui.readNativeFileChunks("/a", 10, () => {}), (error) => error === "File is too large.");
  assert.equal(page.bridge.callsOf("discard_native_file_read").length, before, "no token, nothing released");
});

test("statNativeFile accepts zero and refuses what is not a safe whole size", async (t) => {
  let answer;
  const page = loadPage({ scripts: ["common.js"], userAgent: ANDROID, handlers: { stat_native_file: () => answer } });
  t.after(page.close);
  const ui = page.window.RudedUI;
  for (const good of [0, 1, 2231435264]) {
    answer = good;
    assert.equal(await ui.statNativeFile("/a"), good);
  }
  for (const bad of [-1, 1.5, "12", null, Number.MAX_SAFE_INTEGER + 2]) {
    answer = bad;
    await assert.rejects(ui.statNativeFile("/a"), { message: "The selected file has invalid metadata." }, String(bad));
  }
  assert.deepEqual(page.bridge.calls[0].args, { path: "/a" });
});

test("pickNativeFiles lists the chosen paths and treats a cancelled dialog as none", async (t) => {
  let answer;
  const page = loadPage({
    scripts: ["common.js"],
    userAgent: ANDROID,
    handlers: { "plugin:dialog|open": () => (typeof answer === "function" ? answer() : answer) },
  });
  t.after(page.close);
  const ui = page.window.RudedUI;
  const options = { title: "Choose page images", multiple: true, filters: [{ name: "Page images", extensions: ["png"] }] };
  answer = ["content://a", "", 7, "content://b"];
  assert.deepEqual(plain(await ui.pickNativeFiles(options)), ["content://a", "content://b"]);
  assert.deepEqual(page.bridge.calls[0].args, { options });
  answer = "content://one";
  assert.deepEqual(plain(await ui.pickNativeFiles(options)), ["content://one"]);
  for (const empty of [null, "", {}]) {
    answer = empty;
    assert.deepEqual(plain(await ui.pickNativeFiles(options)), []);
  }
  answer = () => {
    throw "User Cancelled the dialog";
  };
  assert.deepEqual(plain(await ui.pickNativeFiles(options)), []);
  answer = () => {
    throw "dialog failed";
  };
  await assert.rejects(ui.pickNativeFiles(options), (error) => error === "dialog failed");
});
