// Chapter pages picked in the real window, measured (run by hand; it asserts nothing):
//   tests/e2e/run-e2e build/default/ruded-author build/default/artifacts bench/chapter_pages_bench.mjs
// RUDED_BENCH_PAGES sets the page count (100), RUDED_BENCH_PAGE_SIZE their size: "full" (real-sized
// 2400 x 3400 pages of 2 to 3.5 MiB, half JPEG, half PNG), "wallpaper" (the sizes of desktop
// pictures: 6.3, 9.2, 12 and 16 megapixels in turn, 2 to 7 MiB) or "small" (1200 x 1700, 0.6 to
// 1 MiB, so that 300 of them fit the chapter's 512 MiB of sources). RUDED_BENCH_PUBLISH=0 leaves out the
// publication at the end. The test run stages one page (ctest test bench.chapter_pages), so that
// the benchmark cannot rot. Reported:
// - wall time per page from the pick (the input's change event) to the last staged page, and the
//   native conversion inside it: the time of the stage_chapter_page calls themselves, one after
//   another in the same run; their difference is what the page and the bridge add (goal ≤ 10 %);
// - the time from the pick to the first progress text in the step's import line ("Reading page 1
//   of N…" or "Processing page 1 of N…"; goal ≤ 1 s), and whether the line's page number rose;
// - responsiveness meanwhile: the largest gap between the page's 20 ms timer ticks (goal < 100
//   ms), while staging and then while the thumbnails load, and the slowest of the WebDriver
//   script calls made every 250 ms while staging runs (goal ≤ 250 ms);
// - peak RSS (VmHWM) of the application process and of its web process once the pages are
//   staged and their thumbnails shown, and again at the end;
// - the progress of a foreground staging: a background staging abandoned (settings sheet and
//   back), then Publish, sampling the button's "Reading page n of N…" / "Processing page n of N…".
import { test, after } from "node:test";
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { startApp, root, sleep } from "../tests/e2e/harness.mjs";
import { click, onboardPublisher, type, waitFor, waitForScreen } from "../tests/e2e/pages.mjs";

const COUNT = Number(process.env.RUDED_BENCH_PAGES || 100);
const SMALL = process.env.RUDED_BENCH_PAGE_SIZE === "small";
const WALLPAPER = process.env.RUDED_BENCH_PAGE_SIZE === "wallpaper";
// Desktop pictures' sizes, each under the converter's 16,000,000 pixels.
const WALLPAPER_SIZES = ["2100x3000", "2560x3600", "3000x4000", "3264x4896"];
const PUBLISH = process.env.RUDED_BENCH_PUBLISH !== "0";
const images = join(root, "bench-pages");
let app;

function makePages() {
  mkdirSync(images, { recursive: true });
  // Four real-sized pages, copied under the page names with a trailer of their own after the
  // image's end, which decoders ignore: each is a distinct staged page (its source size is part
  // of it), so every page has a thumbnail of its own to make, and the making of them is cheap.
  const bases = [];
  for (const [index, format] of ["jpg", "png", "jpg", "png"].slice(0, Math.min(COUNT, 4)).entries()) {
    const base = join(images, `base${index}.${format}`);
    // Grain like a scan: a 2 MiB JPEG, and a 16-colour PNG of about 3.5 MiB. The converter scales
    // real-sized pages down, which smooths the 16-colour grain; a small page is not scaled, and
    // 16-colour noise (or banding) reaching the AV1 encoder as it is takes it ten to twenty times
    // as long as a page of the same size. So a small PNG is in full colour, its grain drawn at a
    // quarter of the size and scaled up, which keeps it near 1 MiB (a JPEG near 0.6 MiB).
    const size = SMALL ? "1200x1700" : WALLPAPER ? WALLPAPER_SIZES[index] : "2400x3400";
    const grain = format === "jpg" ? ["-attenuate", "0.3", "+noise", "Gaussian", "-quality", "90"]
      : SMALL ? ["(", "-size", "300x425", "xc:gray50", "-attenuate", "0.3", "+noise", "Gaussian", "-filter", "Lanczos",
        "-resize", `${size}!`, ")", "-compose", "overlay", "-composite", "-depth", "8", "-quality", "95"]
        : ["-attenuate", "0.3", "+noise", "Gaussian", "-colors", "16"];
    execFileSync("convert", ["-size", size, `gradient:${["orange", "navy", "seagreen", "plum"][index]}-white`,
      "-fill", "black", "-font", "DejaVu-Sans", "-pointsize", SMALL ? "450" : "900", "-gravity", "center", "-annotate", "0", String(index + 1),
      ...grain, `${SMALL && format === "png" ? "PNG24:" : ""}${base}`]);
    bases.push([base, format]);
  }
  const paths = [];
  const contents = bases.map(([base]) => readFileSync(base));
  for (let i = 0; i < COUNT; i += 1) {
    const format = bases[i % bases.length][1];
    const path = join(images, `page${i + 1}.${format}`);
    writeFileSync(path, Buffer.concat([contents[i % bases.length], Buffer.alloc(1 + Math.floor(i / bases.length))]));
    paths.push(path);
  }
  return paths;
}

function rss(pid, field = "VmHWM") {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(status)[1]) / 1024;
}

function memoryLine(when) {
  const { app: appPid, web } = processes();
  const of = (pid) => (pid ? `${rss(pid).toFixed(0)} MiB (now ${rss(pid, "VmRSS").toFixed(0)})` : "?");
  return `peak RSS ${when}: application ${of(appPid)}, web process ${of(web)}`;
}

// The application (the binary under test) and its web process, found among this run's processes.
function processes() {
  const binary = process.env.RUDED_E2E_BINARY;
  const rows = execFileSync("ps", ["-eo", "pid=,ppid=,args="], { encoding: "utf8" }).trim().split("\n")
    .map((line) => line.trim().match(/^(\d+)\s+(\d+)\s+(.*)$/)).filter(Boolean);
  // Another run of the same binary may be under way: this run's application has this run's home.
  const ours = (pid) => {
    try {
      return readFileSync(`/proc/${pid}/environ`, "utf8").split("\0").includes(`HOME=${process.env.HOME}`);
    } catch {
      return false;
    }
  };
  const appRow = rows.find((row) => row[3].startsWith(binary) && ours(row[1]));
  const web = rows.find((row) => row[2] === appRow[1] && /WebKitWebProcess/.test(row[3]));
  return { app: Number(appRow[1]), web: web ? Number(web[1]) : null };
}

const MONITOR = `
  window.__bench = { ticks: [], stage: [], change: 0, last: 0 };
  let previous = performance.now();
  window.__bench.gap = 0;
  // Gaps over 50 ms, with when they ended and the page being converted then, to tell a gap at
  // the pick from one among the pages or at their thumbnails.
  window.__bench.gaps = [];
  setInterval(() => {
    const now = performance.now();
    window.__bench.gap = Math.max(window.__bench.gap, now - previous);
    if (now - previous > 50 && window.__bench.gaps.length < 50) window.__bench.gaps.push([now - previous, now, window.__bench.stage.length + 1]);
    previous = now;
  }, 20);
  const invoke = RudedUI.invoke;
  window.__bench.chunks = 0;
  RudedUI.invoke = async (name, args, ...bytes) => {
    const timed = { stage_chapter_page: "stage", stage_chapter_page_chunk: "chunk" }[name];
    if (!timed) return invoke(name, args, ...bytes);
    const start = performance.now();
    try { return await invoke(name, args, ...bytes); } finally {
      if (timed === "stage") window.__bench.stage.push(performance.now() - start);
      else window.__bench.chunks += performance.now() - start;
    }
  };
  document.getElementById("page-files").addEventListener("change", () => { window.__bench.change = performance.now(); }, { capture: true });
  // The import line's texts as they come: the first one's time, and every page number shown.
  window.__bench.firstProgress = 0;
  window.__bench.progressPages = [];
  const status = document.getElementById("page-import-status");
  if (status) new MutationObserver(() => {
    const match = /^(?:Reading|Processing) page (\\d+) of \\d+…$/.exec(status.textContent);
    if (!match) return;
    if (window.__bench.firstProgress === 0) window.__bench.firstProgress = performance.now();
    const page = Number(match[1]);
    if (window.__bench.progressPages.at(-1) !== page) window.__bench.progressPages.push(page);
  }).observe(status, { childList: true, characterData: true, subtree: true });`;

async function pick(driver, paths) {
  await driver.executeScript(`document.getElementById("page-files").value = ""`);
  await (await driver.findElement({ id: "page-files" })).sendKeys(paths.join("\n"));
}

after(async () => {
  await app?.stop();
});

test(`${COUNT} ${SMALL ? "small" : WALLPAPER ? "wallpaper-sized" : "real-sized"} pages picked in the real window`, { timeout: 3600000 }, async () => {
  const paths = makePages();
  const sourceMiB = paths.reduce((sum, path) => sum + statSync(path).size, 0) / 1048576;
  app = await startApp();
  const { driver } = app;
  await onboardPublisher(driver, "Bench Studio");
  // A loaded machine takes its time over the vault's key derivation.
  await waitForScreen(driver, "Welcome back.", 180000);
  await click(driver, "setup-unlock");
  await waitFor(driver, `!document.getElementById("author-dashboard").hidden`, "the dashboard", 30000);
  await click(driver, "comics-new-chapter");
  await type(driver, "comic-title", "Bench");
  await driver.executeScript(MONITOR);
  console.log(memoryLine("before the pick"));

  // Background staging of the pick.
  await pick(driver, paths);
  const calls = [];
  let stagingGap = 0;
  for (;;) {
    const start = process.hrtime.bigint();
    const [staged, gap] = await driver.executeScript(`return [draftPageTokens.length, window.__bench.gap]`);
    calls.push(Number(process.hrtime.bigint() - start) / 1e6);
    if (staged === COUNT) break;
    stagingGap = gap;
    await sleep(250);
  }
  await driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
    nativePageFilesReady.then(() => { window.__bench.last = performance.now(); done(); });`);
  const bench = await driver.executeScript(`return window.__bench`);
  const wall = bench.last - bench.change;
  const conversion = bench.stage.reduce((a, b) => a + b, 0);
  console.log(`pages ${COUNT} (${SMALL ? "small" : WALLPAPER ? "wallpaper" : "full"}), sources ${sourceMiB.toFixed(1)} MiB`);
  const shown = bench.progressPages;
  console.log(`first progress text ${(bench.firstProgress - bench.change).toFixed(1)} ms after the pick; ` +
    `the line showed pages ${shown[0]} to ${shown.at(-1)} (${shown.length} numbers, rising: ${shown.every((n, i) => i === 0 || n > shown[i - 1])})`);
  console.log(`wall per page ${(wall / COUNT).toFixed(1)} ms; conversion per page ${(conversion / COUNT).toFixed(1)} ms; ` +
    `page and bridge overhead ${(((wall - conversion) / conversion) * 100).toFixed(1)} %`);
  console.log(`of which the chunk uploads through the bridge ${(bench.chunks / COUNT).toFixed(1)} ms per page`);
  // The thumbnails of the staged pages load after the staging: the gap is taken over both.
  await waitFor(driver, `document.querySelectorAll("#draft-page-list img[src]").length >= ${COUNT} && draftPagePreviewLoads.size === 0`,
    "the thumbnails", 3600000);
  const { gap: thumbnailsGap, gaps } = await driver.executeScript(`return window.__bench`);
  console.log(`timer gaps over 50 ms: ${gaps.map(([gap, at, page]) =>
    `${gap.toFixed(0)} ms ending ${(at - bench.change).toFixed(0)} ms after the pick (page ${page > COUNT ? "thumbnails" : page})`).join(", ") || "none"}`);
  console.log(`largest timer gap ${stagingGap.toFixed(1)} ms while staging, ${thumbnailsGap.toFixed(1)} ms with the thumbnails' loading; ` +
    `slowest WebDriver call while staging ${Math.max(...calls).toFixed(1)} ms (${calls.length} calls)`);
  console.log(memoryLine("once staged with thumbnails"));
  if (!PUBLISH) return;

  // Progress: abandon a background staging, then publish with the pages staged in the foreground.
  await driver.executeScript(`draftPageTokens = []; draftPagesStaged = false;`);
  await pick(driver, paths);
  await sleep(500);
  await click(driver, "open-author-settings");
  await click(driver, "close-author-settings");
  await driver.executeScript(`draftPageTokens = []; draftPagesStaged = false;
    document.querySelector('input[name="author-payment-rail-choice"][value="free"]').click(); showAuthorStep(2);`);
  await click(driver, "publish-chapter");
  const labels = [];
  for (;;) {
    const [label, disabled] = await driver.executeScript(
      `const b = document.getElementById("publish-chapter"); return [b.textContent, b.disabled]`);
    if (labels.at(-1) !== label) labels.push(label);
    if (!disabled) break;
    await sleep(100);
  }
  const numbers = labels.map((label) => /(Reading|Processing) page (\d+) of (\d+)…/.exec(label)).filter(Boolean);
  const rising = numbers.every((match, i) => i === 0 || Number(match[2]) >= Number(numbers[i - 1][2]));
  console.log(`publish button: ${labels.length} labels, first ${JSON.stringify(labels[0])}, a reading one ` +
    `${JSON.stringify(labels.find((l) => l.startsWith("Reading")))}, last staging ${JSON.stringify(numbers.at(-1)?.[0])}, n rising: ${rising}`);
  // The sentence is on the share step; a failure stays on the review step.
  console.log(`publish output: ${await driver.executeScript(`return ["published-output", "publish-output"]
    .map((id) => document.getElementById(id)).filter(Boolean).map((output) => output.textContent).join(" ").trim()`)}`);
  console.log(memoryLine("at the end"));
});
