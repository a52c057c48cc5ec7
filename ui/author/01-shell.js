// The author page's shell: the page state that several features share, the helpers they all
// use, the navigation between the publishing wizard, the dashboard and the settings sheet, the
// leaving of the wizard's first two steps, and `updateAuthorFlow`, which every feature calls
// after a change of what it reads.
//
// The files of this folder are one script: the build packs them, in the order of their names,
// as the page's author.js, so a page-level name of one file is seen by the others. Each file
// keeps its own state and binds its own controls; the others call only the operations its
// opening comment names.
//
// Offers: publisherReady, serviceShared, chapterPublished, authorChapterCount,
// currentAuthorView, authorSettingsReturn, selectedComicId, authorComicSummaries,
// lastPublishedChapter, byId, bind, textOr, listMessage, hideOutput, invokeIgnoringFailure,
// imageFromChunks, showAuthorStep, showAuthorPublishing, showAuthorDashboard,
// updateAuthorFlow.
"use strict";

const AUTHOR_STEP_NAMES = ["Add chapter", "Access", "Review & publish", "Share"];

// The page state that several features read and write.

let publisherReady = false;
let serviceShared = false;
let chapterPublished = false;
let authorChapterCount = 0;
let currentAuthorStep = 0;
let currentAuthorView = "";
let authorSettingsReturn = "publishing";
let selectedComicId = "";
let authorComicSummaries = [];
let lastPublishedChapter = null;

function byId(id) {
  return document.getElementById(id);
}

function bind(id, type, handler) {
  const element = byId(id);
  if (element) element.addEventListener(type, handler);
}

function textOr(value, fallback) {
  return typeof value === "string" && value !== "" ? value : fallback;
}

// On wide windows the main area scrolls by itself, on narrow ones the window does.
function scrollToTop() {
  const behavior = RudedUI.scrollBehavior();
  byId("view").scrollTo({ top: 0, behavior });
  window.scrollTo({ top: 0, behavior });
}

// Sets a field's validity message, shows it, and clears it at the field's next `clearOn`.
function flagField(field, message, clearOn) {
  field.setCustomValidity(message);
  field.reportValidity();
  field.addEventListener(clearOn, () => field.setCustomValidity(""), { once: true });
}

function listMessage(text) {
  const line = document.createElement("div");
  line.className = "empty-catalog";
  line.textContent = text;
  return line;
}

// Empties a result output and hides it again.
function hideOutput(output) {
  output.textContent = "";
  output.classList.remove("visible", "error");
}

// Clean-up calls whose failure changes nothing for the author.
async function invokeIgnoringFailure(name, args) {
  try {
    await RudedUI.invoke(name, args);
  } catch {
    // The native side drops what no draft refers to; nothing to report.
  }
}

// The page's worker, the shared script run as a Worker, takes the work that would stall the
// page's own thread: the Base64 of an upload's chunks, and images made from their Base64
// chunks, as they are or, for a `size` of [width, height] device pixels, as a small image that
// covers that box. Without Workers, or when the worker fails, the page does it itself (and
// keeps images as they are).
let pageWorker;
const pageWorkerRequests = new Map();
let lastPageWorkerRequest = 0;
// The worker's heap keeps what went through it (every chunk's Base64, the decoded pages) for as
// long as it runs, some 40 MiB after a chapter's thumbnails: it ends once it has had nothing to
// do for longer than a page takes to convert, and the next request starts another.
const PAGE_WORKER_IDLE_MS = 3000;
let pageWorkerIdleTimer = null;

function endPageWorkerWhenIdle() {
  if (pageWorkerIdleTimer !== null) clearTimeout(pageWorkerIdleTimer);
  pageWorkerIdleTimer = null;
  if (!pageWorker || pageWorkerRequests.size > 0) return;
  const worker = pageWorker;
  pageWorkerIdleTimer = setTimeout(() => {
    pageWorkerIdleTimer = null;
    if (pageWorker !== worker || pageWorkerRequests.size > 0) return;
    pageWorker = undefined;
    worker.terminate();
  }, PAGE_WORKER_IDLE_MS);
}

function onThisThread(request) {
  return new Blob(request.parts.map((part) => RudedUI.decodeBase64(part)), { type: request.type });
}

function startPageWorker() {
  pageWorker = null;
  if (typeof Worker !== "function") return;
  try {
    const worker = new Worker("common.js");
    worker.onmessage = (event) => {
      const { id, blob, error } = event.data || {};
      const request = pageWorkerRequests.get(id);
      if (!request) return;
      pageWorkerRequests.delete(id);
      if (error !== undefined) request.reject(new Error(error));
      else request.resolve(blob);
      endPageWorkerWhenIdle();
    };
    worker.onerror = (event) => {
      event.preventDefault();
      // A worker that ended idle has no requests left to answer.
      if (pageWorker !== worker) return;
      pageWorker = null;
      worker.terminate();
      const waiting = Array.from(pageWorkerRequests.values());
      pageWorkerRequests.clear();
      for (const request of waiting) {
        try {
          request.resolve(onThisThread(request));
        } catch (error) {
          request.reject(error);
        }
      }
    };
    pageWorker = worker;
  } catch {
    pageWorker = null;
  }
}

function askPageWorker(request, transfer = []) {
  if (pageWorker === undefined) startPageWorker();
  if (!pageWorker) {
    try {
      return Promise.resolve(onThisThread(request));
    } catch (error) {
      return Promise.reject(error);
    }
  }
  return new Promise((resolve, reject) => {
    lastPageWorkerRequest += 1;
    pageWorkerRequests.set(lastPageWorkerRequest, { ...request, resolve, reject });
    endPageWorkerWhenIdle();
    pageWorker.postMessage({ id: lastPageWorkerRequest, ...request }, transfer);
  });
}

function imageFromChunks(parts, type, size = null) {
  return askPageWorker({ parts, type, width: size ? size[0] : 0, height: size ? size[1] : 0 });
}

// ---- Navigation ---------------------------------------------------------------------------

function showAuthorStep(index) {
  invalidateNativePageSelection();
  currentAuthorStep = Math.min(3, Math.max(0, Math.trunc(Number(index)) || 0));
  const steps = document.querySelectorAll(".author-flow > .flow-step");
  steps.forEach((step, position) => step.classList.toggle("current", position === currentAuthorStep));
  const number = currentAuthorStep + 1;
  byId("author-step-label").textContent = `Step ${number} of 4`;
  byId("author-step-name").textContent = AUTHOR_STEP_NAMES[currentAuthorStep];
  byId("author-progress").style.width = `${(number / 4) * 100}%`;
  scrollToTop();
}

function showAuthorPublishing(step = currentAuthorStep) {
  byId("author-publishing").hidden = false;
  byId("author-dashboard").hidden = true;
  byId("author-settings-panel").hidden = true;
  byId("open-author-settings").hidden = !publisherReady;
  showAuthorStep(step);
}

function showAuthorDashboard(view) {
  invalidateNativePageSelection();
  byId("author-publishing").hidden = true;
  byId("author-settings-panel").hidden = true;
  byId("author-dashboard").hidden = false;
  byId("open-author-settings").hidden = false;
  renderAuthorDashboard();
  setAuthorView(view || "comics");
}

function setAuthorView(view) {
  if (view === "comics" && currentAuthorView !== "comics") resetComicsView();
  currentAuthorView = view;
  for (const section of document.querySelectorAll("[data-author-view]")) {
    section.classList.toggle("active", section.getAttribute("data-author-view") === view);
  }
  for (const button of document.querySelectorAll("[data-author-nav]")) {
    button.classList.toggle("active", button.getAttribute("data-author-nav") === view);
  }
  if (view === "profile" && RudedUI.invoke && publisherReady && !authorWalletLoaded) {
    refreshAuthorWallet(undefined, true);
  }
  scrollToTop();
}

function openAuthorSettings() {
  const sheet = byId("author-settings-panel");
  if (!sheet.hidden) return;
  authorSettingsReturn = byId("author-publishing").hidden ? "dashboard" : "publishing";
  byId("author-publishing").hidden = true;
  byId("author-dashboard").hidden = true;
  sheet.hidden = false;
  byId("open-author-settings").hidden = true;
  // The sheet opens at its top with its title focused: the button that opened it is gone.
  scrollToTop();
  byId("author-settings-title").focus({ preventScroll: true });
}

function closeAuthorSettings() {
  if (authorSettingsReturn === "dashboard") showAuthorDashboard(currentAuthorView);
  else showAuthorPublishing();
}

async function continueFromPages() {
  const pending = nativePageFilesReady;
  try {
    await pending;
  } catch {
    // A failed staging has already reported itself; the checks below still apply.
  }
  if (pending !== nativePageFilesReady) return;
  const required = [byId("comic-title"), byId("story-language")];
  if (!byId("publisher-is-author").checked) required.push(byId("story-author-name"));
  const missing = required.find((field) => field.value.trim() === "");
  if (missing) {
    flagField(missing, "Enter this detail to continue.", "input");
    return;
  }
  if (selectedPageFiles().length === 0 && draftPageTokens.length === 0) {
    flagField(byId("page-files"), "Choose at least one page image.", "change");
    return;
  }
  showAuthorStep(1);
}

function continueFromMonetize() {
  try {
    paymentInput();
  } catch (error) {
    flagField(byId("payment-price"), String(error), "input");
    return;
  }
  showAuthorStep(2);
}

function updateAuthorFlow() {
  byId("stop-sharing").hidden = !serviceShared;
  const pageCount = selectedPageCount();
  const publisherName = byId("publisher-display-name").value.trim();
  const pagesReady = publisherName !== "" && byId("comic-title").value.trim() !== "" && pageCount > 0;
  const rail = byId("author-payment-rail").value;
  let accessReady = rail === "test";
  if (!accessReady) {
    try {
      paymentInput();
      accessReady = true;
    } catch {
      accessReady = false;
    }
  }
  const ready = { pages: pagesReady, monetize: accessReady, publish: chapterPublished, share: serviceShared };
  for (const step of document.querySelectorAll(".author-flow > .flow-step")) {
    step.classList.toggle("complete", ready[step.getAttribute("data-flow-step")] === true);
  }
  const start = byId("start-author-service");
  start.disabled = !chapterPublished;
  start.textContent = serviceShared ? "Update Discover listings" : "Start publisher sharing";
  byId("summary-title").textContent = displayChapterTitle();
  byId("summary-publisher").textContent = publisherName || "Your publisher";
  byId("summary-pages").textContent =
    pageCount === 1 ? "1 page" : pageCount > 0 ? `${pageCount} pages` : "No pages selected";
  let access;
  if (rail === "free") access = "Free access";
  else if (rail === "test") access = "Test access";
  else access = `${byId("payment-price").value || "0"} ${RudedUI.paymentConfig().tokenSymbol || "USDC"}`;
  byId("summary-access").textContent = access;
}

// ---- Control bindings -----------------------------------------------------------------------

for (const button of document.querySelectorAll("[data-author-back]")) {
  button.addEventListener("click", () => showAuthorStep(currentAuthorStep - 1));
}
for (const button of document.querySelectorAll("[data-author-nav]")) {
  button.addEventListener("click", () => showAuthorDashboard(button.getAttribute("data-author-nav")));
}
bind("open-author-wallet-activity", "click", () => showAuthorDashboard("profile"));

bind("open-author-settings", "click", openAuthorSettings);
bind("close-author-settings", "click", closeAuthorSettings);
bind("continue-from-pages", "click", continueFromPages);
bind("continue-from-monetize", "click", continueFromMonetize);
bind("finish-author-publishing", "click", () => showAuthorDashboard());
bind("publish-another", "click", () => beginNewChapter());
bind("comic-detail-new-chapter", "click", () => beginNewChapter());
bind("comic-menu-new-chapter", "click", (event) => {
  const menu = event.currentTarget.closest("details");
  if (menu) menu.open = false;
  beginNewChapter();
});
bind("comics-new-chapter", "click", () => beginNewStory());
bind("cancel-new-chapter", "click", () => leaveChapter());

for (const id of [
  "publisher-display-name",
  "comic-title",
  "comic-summary",
  "story-language",
  "story-author-name",
  "chapter-title",
  "payment-price",
]) {
  bind(id, "input", updateAuthorFlow);
}
