// The chapter's pages on step 1 of the wizard: the picked files, their limits and reading
// order, their staging in chunks through the native converter, the staged page list with its
// thumbnails, moving and removing pages, and the count line.
//
// Offers: nativePageFilesReady, draftPageTokens, draftPagesStaged (read only),
// PAGE_COUNT_HINT, selectedPageFiles, selectedPageCount, orderedPageFiles,
// validateSelectedPageFiles, stagePageFiles, invalidateNativePageSelection, clearChapterPages,
// resumeDraftPages, updatePageCountLabel, renderDraftPages.

// The picked files and the staged page tokens of the chapter on screen.
let nativePageFiles = [];
let nativePageFilesReady = Promise.resolve();
let nativePageSelectionGeneration = 0;
let draftSaveGeneration = 0;
let draftPageTokens = [];
let draftPagesStaged = false;
let draftPagePreviewGeneration = 0;
let draftPagePreviewUrls = new Map();
let draftPagePreviewLoads = new Map();

const MAX_CHAPTER_PAGES = 500;
const MAX_SOURCE_PAGE_BYTES = 50 * 1024 * 1024;
const MAX_CHAPTER_SOURCE_BYTES = 512 * 1024 * 1024;
const PAGE_UPLOAD_CHUNK_BYTES = 512 * 1024;
const PAGE_PREVIEW_TYPE = "image/avif";
// The list's thumbnail box in the style sheet, in CSS pixels.
const THUMBNAIL_BOX = [52, 66];
// Thumbnails loading at once: each holds a whole page's Base64 until its small image is made.
const THUMBNAIL_LOADS_AT_ONCE = 2;
// The converter reads PNG, JPEG and WebP only, so the picker offers no other kind.
const PAGE_COUNT_HINT = "PNG, JPEG, or WebP · up to 500 pages";
// The converter's refusal of a page too large to decode safely, and the limits it stands for.
const PIXEL_LIMIT_REFUSAL = "image dimensions exceed safety limits";
const PIXEL_LIMIT_TEXT = "at most 16,000,000 pixels and 20,000 pixels a side";

function selectedPageFiles() {
  if (RudedUI.isAndroid) return nativePageFiles;
  const input = byId("page-files");
  return input && input.files ? Array.from(input.files) : [];
}

function selectedPageCount() {
  return draftPagesStaged ? draftPageTokens.length : selectedPageFiles().length;
}

// Reading order: picked files by name with numbers compared as numbers (page9 before page10),
// in the default locale. One collator for the whole sort: a locale comparison with options
// builds one per pair, tens of milliseconds of the page's thread for a chapter's pick.
function orderedPageFiles() {
  const files = selectedPageFiles().slice();
  if (RudedUI.isAndroid) return files;
  const collator = new Intl.Collator(undefined, { numeric: true });
  return files.sort((a, b) => collator.compare(String(a.name), String(b.name)));
}

function validateSelectedPageFiles(selected) {
  if (selected.length === 0) throw new Error("Choose at least one source page.");
  if (selected.length > MAX_CHAPTER_PAGES) throw new Error("A chapter cannot contain more than 500 source pages.");
  let total = 0;
  for (const page of selected) {
    const size = Number(page.size);
    if (!(size >= 1 && size <= MAX_SOURCE_PAGE_BYTES)) {
      throw new Error("Each source page must be between 1 byte and 50 MiB.");
    }
    total += size;
  }
  if (total > MAX_CHAPTER_SOURCE_BYTES) throw new Error("A chapter cannot contain more than 512 MiB of source images.");
}

function discardStagedPages(tokens) {
  return tokens.length > 0 ? invokeIgnoringFailure("discard_staged_chapter_pages", { stagedPages: tokens }) : undefined;
}

// A page's failure, named: the file's name before the failure's own text and, for a page over
// the pixel limits, the limits after it. A text that names the file already stays as it is.
function namedPageFailure(page, error) {
  const text = String(error);
  const name = String(page && page.name !== undefined ? page.name : "");
  if (name === "" || text.includes(name)) return error;
  return `${name}: ${text}${text.endsWith(PIXEL_LIMIT_REFUSAL) ? ` (${PIXEL_LIMIT_TEXT})` : ""}`;
}

// Uploads and converts the pages one after the other; a failure leaves nothing staged and names
// the page it came from. `progress` is the button that shows the progress, or a function given
// each progress text. A staging for which `current` stops holding ends before its next page
// (nothing to report).
async function stagePageFiles(selected, progress, current = () => true) {
  const tokens = [];
  let importToken = null;
  const button = progress;
  if (typeof progress !== "function") {
    progress = (text) => {
      if (button) button.textContent = text;
    };
  }
  let index = 0;
  // The next page is read while this one uploads and converts (the native side converts under
  // the lock that each chunk takes too, so no upload overlaps a conversion); the sends stay one
  // after the other. A read that fails is reported when its page's turn comes.
  const readAhead = (index) => {
    if (index >= selected.length) return null;
    const reading = RudedUI.readFileBytes(selected[index]);
    reading.catch(() => {});
    return reading;
  };
  try {
    let reading = readAhead(0);
    for (; index < selected.length; index += 1) {
      if (!current()) throw new Error("The page selection was replaced.");
      const label = `page ${tokens.length + 1} of ${selected.length}`;
      importToken = await RudedUI.invoke("begin_chapter_page_import");
      const bytes = await reading;
      reading = readAhead(index + 1);
      for (let offset = 0; offset < bytes.length; offset += PAGE_UPLOAD_CHUNK_BYTES) {
        progress(`Reading ${label}…`);
        // The chunk crosses as bytes beside the import token, without Base64 either side.
        await RudedUI.invoke("stage_chapter_page_chunk", { importToken },
          bytes.subarray(offset, offset + PAGE_UPLOAD_CHUNK_BYTES));
      }
      progress(`Processing ${label}…`);
      const token = await RudedUI.invoke("stage_chapter_page", { importToken });
      importToken = null;
      tokens.push(token);
    }
    return tokens;
  } catch (error) {
    if (importToken !== null) await invokeIgnoringFailure("discard_chapter_page_import", { importToken });
    await discardStagedPages(tokens);
    throw index < selected.length && current() ? namedPageFailure(selected[index], error) : error;
  }
}

// A background staging's progress, in the step's own line and on Continue, which waits (busy
// and disabled) until the staging ends, so that no click made meanwhile moves the wizard later.
function showPageImportProgress(text) {
  const status = byId("page-import-status");
  // Each chunk of a page reports the same words: the line is written only when they change.
  if (!status.hidden && status.textContent === text && !status.classList.contains("error")) return;
  status.textContent = text;
  status.classList.remove("error");
  status.hidden = false;
  const button = byId("continue-from-pages");
  RudedUI.busy(button, true, text);
  button.setAttribute("aria-busy", "true");
}

// Ends the progress: Continue is ready again; the line shows `failure` when one is given,
// keeps a failure it already shows unless `clear`, and is hidden otherwise.
function endPageImportProgress(failure, clear = false) {
  const status = byId("page-import-status");
  if (failure !== undefined) {
    status.textContent = failure;
    status.classList.add("error");
    status.hidden = false;
  } else if (clear || !status.classList.contains("error")) {
    status.textContent = "";
    status.classList.remove("error");
    status.hidden = true;
  }
  const button = byId("continue-from-pages");
  if (button.hasAttribute("aria-busy")) {
    button.removeAttribute("aria-busy");
    RudedUI.busy(button, false);
  }
}

// Stages a new selection in the background and makes it the chapter's page list.
async function persistDraftPages() {
  const selected = orderedPageFiles();
  if (!RudedUI.invoke || selected.length === 0) return;
  draftSaveGeneration += 1;
  const generation = draftSaveGeneration;
  const current = () => generation === draftSaveGeneration;
  try {
    validateSelectedPageFiles(selected);
    showPageImportProgress(`Reading page 1 of ${selected.length}…`);
    const tokens = await stagePageFiles(selected, (text) => {
      if (current()) showPageImportProgress(text);
    }, current);
    if (generation !== draftSaveGeneration) {
      await discardStagedPages(tokens);
      return;
    }
    const previousTokens = draftPageTokens;
    const previousStaged = draftPagesStaged;
    draftPageTokens = tokens;
    draftPagesStaged = true;
    clearDraftPagePreviewUrls();
    renderDraftPages();
    updatePageCountLabel();
    try {
      await queueAuthorDraftSave({ propagate: true });
    } catch (error) {
      await discardStagedPages(tokens);
      // The form of the page list goes back with the tokens, so the count matches what stays picked.
      draftPageTokens = previousTokens;
      draftPagesStaged = previousStaged;
      clearDraftPagePreviewUrls();
      renderDraftPages();
      updatePageCountLabel();
      updateAuthorFlow();
      throw error;
    }
    if (current()) endPageImportProgress(undefined, true);
  } catch (error) {
    if (!current()) return;
    // The pick stays as it was chosen: the author sees which page to leave out or replace.
    const text = String(error);
    endPageImportProgress(text);
    updatePageCountLabel();
    updateAuthorFlow();
    RudedUI.toast(text, true);
  }
}

// Abandons a page selection still being picked or staged: its late result is discarded, and
// the continue and publish actions no longer wait for it.
function invalidateNativePageSelection() {
  nativePageSelectionGeneration += 1;
  draftSaveGeneration += 1;
  nativePageFilesReady = Promise.resolve();
  endPageImportProgress();
}

// Empties the chapter's pages: picked files, staged tokens and thumbnails.
function clearChapterPages(invalidate) {
  if (invalidate) invalidateNativePageSelection();
  nativePageFiles = [];
  draftPageTokens = [];
  draftPagesStaged = false;
  clearDraftPagePreviewUrls();
  renderDraftPages();
  byId("page-files").value = "";
  endPageImportProgress(undefined, true);
}

// A resumed draft's pages become the chapter's page list; a selection in progress and the
// picked files are dropped.
function resumeDraftPages(tokens) {
  draftPageTokens = tokens.slice();
  draftPagesStaged = true;
  clearDraftPagePreviewUrls();
  invalidateNativePageSelection();
  nativePageFiles = [];
  byId("page-files").value = "";
  endPageImportProgress(undefined, true);
}

function clearDraftPagePreviewUrls() {
  for (const url of draftPagePreviewUrls.values()) URL.revokeObjectURL(url);
  draftPagePreviewUrls = new Map();
}

function pageCountText(count, order) {
  if (count === 0) return PAGE_COUNT_HINT;
  return `${count} ${count === 1 ? "page" : "pages"} selected in ${order} order`;
}

function updatePageCountLabel() {
  const order = draftPageTokens.length > 0 ? "saved draft" : RudedUI.isAndroid ? "picker" : "filename";
  byId("file-count").textContent = pageCountText(selectedPageCount(), order);
}

// A page's button: its visible word starts its accessible name, which adds the page it acts on
// (set with the item's page, `showDraftPage`).
function pageButton(text, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "secondary";
  button.textContent = text;
  button.addEventListener("click", action);
  return button;
}

// An item of the page list, for whichever page `showDraftPage` gives it; its buttons act on
// the page at its place in the list when they are pressed.
function draftPageItem() {
  const item = document.createElement("li");
  item.className = "draft-page-item";
  const image = document.createElement("img");
  // Decoded off the page's script thread, so a long list does not stall the window.
  image.decoding = "async";
  const label = document.createElement("small");
  const actions = document.createElement("div");
  actions.className = "draft-page-actions";
  const index = () => Array.prototype.indexOf.call(byId("draft-page-list").children, item);
  actions.append(
    pageButton("Up", () => moveDraftPage(index(), -1)),
    pageButton("Down", () => moveDraftPage(index(), 1)),
    pageButton("Remove", () => removeDraftPage(index()))
  );
  item.append(image, label, actions);
  return item;
}

// Makes an item show the page at `index`, writing only what differs from what it shows.
function showDraftPage(item, index, token) {
  const set = (element, name, value) => {
    if (element.getAttribute(name) !== value) element.setAttribute(name, value);
  };
  const number = index + 1;
  const [image, label, actions] = item.children;
  if (item.dataset.token !== token) item.dataset.token = token;
  set(image, "alt", `Page ${number}`);
  const url = draftPagePreviewUrls.get(token);
  if (url) set(image, "src", url);
  else if (image.hasAttribute("src")) image.removeAttribute("src");
  if (label.textContent !== `Page ${number}`) label.textContent = `Page ${number}`;
  const disabled = [index === 0, index === draftPageTokens.length - 1, false];
  Array.from(actions.children).forEach((button, position) => {
    set(button, "aria-label", `${button.textContent}, page ${number}`);
    if (button.disabled !== disabled[position]) button.disabled = disabled[position];
  });
}

// The page button that has the keyboard focus, as [page index, word], or nothing.
function focusedPageButton() {
  const list = byId("draft-page-list");
  const focused = document.activeElement;
  if (!focused || focused.tagName !== "BUTTON" || !list.contains(focused)) return null;
  return [Array.prototype.indexOf.call(list.children, focused.closest("li")), focused.textContent];
}

// Gives the focus to a page's button, to its other move button when that one is disabled, and
// to the picker when no page is left.
function focusPageButton(index, word) {
  const item = byId("draft-page-list").children[Math.min(index, draftPageTokens.length - 1)];
  if (!item) {
    byId("page-files").focus();
    return;
  }
  const buttons = Array.from(item.querySelectorAll("button"));
  const other = { Up: "Down", Down: "Up" }[word];
  const target = buttons.find((button) => button.textContent === word && !button.disabled) ||
    buttons.find((button) => button.textContent === other && !button.disabled) ||
    buttons.find((button) => !button.disabled);
  if (target) target.focus();
}

// Redraws the list; a page button that had the focus has it again afterwards (`focus`, as
// [page index, word], moves it to another page's button).
function renderDraftPages(generation, focus = focusedPageButton()) {
  if (generation === undefined) {
    draftPagePreviewGeneration += 1;
    generation = draftPagePreviewGeneration;
  }
  // The items in place show their new pages: a move rewrites two of them, not the whole list.
  const list = byId("draft-page-list");
  while (list.children.length > draftPageTokens.length) list.lastElementChild.remove();
  const added = [];
  for (let index = list.children.length; index < draftPageTokens.length; index += 1) added.push(draftPageItem());
  if (added.length > 0) list.append(...added);
  draftPageTokens.forEach((token, index) => showDraftPage(list.children[index], index, token));
  if (focus) focusPageButton(...focus);
  for (const token of draftPageTokens) {
    if (draftPagePreviewUrls.has(token) || draftPagePreviewLoads.has(token)) continue;
    loadDraftPagePreview(token, generation).catch((error) => RudedUI.toast(String(error), true));
  }
}

function queuePageListSave() {
  queueAuthorDraftSave({ propagate: true }).catch((error) => RudedUI.toast(String(error), true));
}

function moveDraftPage(index, step) {
  const target = index + step;
  if (target < 0 || target >= draftPageTokens.length) return;
  const tokens = draftPageTokens.slice();
  [tokens[index], tokens[target]] = [tokens[target], tokens[index]];
  draftPageTokens = tokens;
  queuePageListSave();
  updatePageCountLabel();
  renderDraftPages(undefined, [target, step < 0 ? "Up" : "Down"]);
}

function removeDraftPage(index) {
  const token = draftPageTokens[index];
  if (token === undefined) return;
  draftPageTokens = draftPageTokens.filter((_, position) => position !== index);
  const url = draftPagePreviewUrls.get(token);
  if (url) URL.revokeObjectURL(url);
  draftPagePreviewUrls.delete(token);
  // With the last page gone the picked files go too, so no publication stages them again.
  if (draftPageTokens.length === 0) {
    nativePageFiles = [];
    byId("page-files").value = "";
  }
  queuePageListSave();
  updatePageCountLabel();
  renderDraftPages(undefined, [index, "Remove"]);
  updateAuthorFlow();
}

let thumbnailLoadsRunning = 0;
const thumbnailLoadsWaiting = [];

async function thumbnailLoadTurn() {
  if (thumbnailLoadsRunning >= THUMBNAIL_LOADS_AT_ONCE) await new Promise((resolve) => thumbnailLoadsWaiting.push(resolve));
  thumbnailLoadsRunning += 1;
}

function thumbnailLoadDone() {
  thumbnailLoadsRunning -= 1;
  const next = thumbnailLoadsWaiting.shift();
  if (next) next();
}

// Loads one thumbnail; a rendering that started meanwhile makes the load stop without effect.
// The page's bytes go to the page's worker as they came, and only the small image it makes is
// kept; the items that show the page get it in place, so the list is not drawn again.
function loadDraftPagePreview(token, generation) {
  if (!RudedUI.invoke || draftPagePreviewUrls.has(token)) return Promise.resolve();
  const running = draftPagePreviewLoads.get(token);
  if (running) return running;
  let abandoned = false;
  const load = (async () => {
    await thumbnailLoadTurn();
    try {
      if (draftPagePreviewGeneration !== generation) {
        abandoned = true;
        return;
      }
      const parts = [];
      let offset = 0;
      for (;;) {
        const chunk = (await RudedUI.invoke("load_staged_chapter_page_chunk", { token, offset })) || {};
        parts.push(chunk.dataBase64 === undefined || chunk.dataBase64 === null ? "" : String(chunk.dataBase64));
        const next = Number(chunk.nextOffset);
        if (draftPagePreviewGeneration !== generation) {
          abandoned = true;
          return;
        }
        if (chunk.complete === true) break;
        if (!(next > offset)) throw new Error("The staged page chunk offset is invalid.");
        offset = next;
      }
      const scale = window.devicePixelRatio || 1;
      const thumbnail = await imageFromChunks(parts, PAGE_PREVIEW_TYPE, THUMBNAIL_BOX.map((side) => Math.ceil(side * scale)));
      if (draftPagePreviewGeneration !== generation) {
        abandoned = true;
        return;
      }
      const url = URL.createObjectURL(thumbnail);
      draftPagePreviewUrls.set(token, url);
      for (const item of byId("draft-page-list").children) {
        if (item.dataset.token === token) item.querySelector("img").src = url;
      }
    } finally {
      thumbnailLoadDone();
    }
  })();
  draftPagePreviewLoads.set(token, load);
  const settled = () => {
    if (draftPagePreviewLoads.get(token) === load) draftPagePreviewLoads.delete(token);
    // A newer rendering found this load under way and left the token to it; fetch it again.
    if (abandoned && draftPageTokens.includes(token)) {
      loadDraftPagePreview(token, draftPagePreviewGeneration).catch((error) => RudedUI.toast(String(error), true));
    }
  };
  load.then(settled, settled);
  return load;
}

function pageFilesChanged() {
  // What the line said of the previous pick does not hold for this one.
  endPageImportProgress(undefined, true);
  updatePageCountLabel();
  if (RudedUI.invoke) nativePageFilesReady = persistDraftPages();
  else queueAuthorDraftSave();
  updateAuthorFlow();
}

bind("page-files", "change", pageFilesChanged);
