// Author page: the page state its features share, navigation between the publishing
// wizard, the dashboard and the settings sheet, `updateAuthorFlow`, the chapter's pages and
// drafts, access and publishing, the gift sheet, the story list and chapter preview, the
// settings sheet's own controls, team keys and the page's start-up.
//
// The page's features are bound to the markup of author.html by element id. A feature that
// this file names but does not carry yet is a hook below: an empty function that the feature
// fills when it lands; until then it does nothing.
"use strict";

const AUTHOR_STEP_NAMES = ["Add chapter", "Access", "Review & publish", "Share"];
const AUTHOR_PROFILE_KEY = "ruded-author-profile-v1";
const AUTHOR_DRAFTS_KEY = "ruded-author-drafts-v1";
const SHARING_POLL_MS = 3000;
// The platform's web opener; the packer writes the build's value in place of this text.
const PUBLIC_LINK_BASE = "@RUDED_PUBLIC_LINK_BASE@";

// ---- Page state shared by the page's features ---------------------------------------------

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

// Chapter pages: the picked files and the staged page tokens of the chapter on screen.
let nativePageFiles = [];
let nativePageFilesReady = Promise.resolve();
let nativePageSelectionGeneration = 0;
let draftSaveGeneration = 0;
let draftPageTokens = [];
let draftPagesStaged = false;
let draftPagePreviewGeneration = 0;
let draftPagePreviewUrls = new Map();
let draftPagePreviewLoads = new Map();

// Drafts of the wizard's chapter.
let activeDraftId = "";
let resumedDraftId = "";
let activeChapterNumber = 0;
let nativeAuthorDrafts = [];
let draftSaveQueue = Promise.resolve();
let storySaveInFlight = false;

// Comics view.
let comicDetailOpen = false;
let comicTab = "all";
let comicSearch = "";
let comicSearchOpen = false;

// Gift sheet.
let activeGiftState = null;
let activeGiftChapterId = "";
let giftSheetReturnFocus = null;
let giftSharingResume = false;

// Chapter preview.
let authorPreviewSession = null;
let authorPreviewPageLoading = false;
let authorPreviewUrl = null;

// Wallet view and sharing.
let authorWalletLoaded = false;
let authorWalletPreparation = null;
let authorWalletPreparationNetwork = null;
let authorWalletPreparationGeneration = 0;
let authorWalletHistoryLoaded = false;
let authorWalletHistoryLoading = false;
// Raised by every change of network or payment setting: older overviews and histories are dropped.
let authorWalletHistoryGeneration = 0;
let publisherQrUrl = null;

const authorDataPlane = RudedUI.initDataPlaneControls("author");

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

function scrollToTop() {
  window.scrollTo({ top: 0, behavior: RudedUI.scrollBehavior() });
}

// Sets a field's validity message, shows it, and clears it at the field's next `clearOn`.
function flagField(field, message, clearOn) {
  field.setCustomValidity(message);
  field.reportValidity();
  field.addEventListener(clearOn, () => field.setCustomValidity(""), { once: true });
}

// ---- Wallet view ---------------------------------------------------------------------------

function authorWalletConfig() {
  return RudedUI.walletConfig("author");
}

function authorWalletNetwork(config = authorWalletConfig()) {
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const picker = byId("author-wallet-network");
  const field = byId("payment-rpc-url");
  const active = ((picker && picker.value) || "active") === "active";
  const configured = active && field ? field.value.trim() : "";
  return {
    rpcUrl: configured || text(config && config.rpcUrl),
    chainId: text(config && config.chainId),
    tokenAddress: text(config && config.tokenAddress),
  };
}

function authorWalletSymbol(config = authorWalletConfig()) {
  return (config && config.tokenSymbol) || "USDC";
}

function authorWalletAmountToMinorUnits(amount, config = authorWalletConfig()) {
  return RudedUI.parseUnits(amount, RudedUI.paymentDecimals(config), authorWalletSymbol(config));
}

function authorWalletOutput(message, error = false) {
  RudedUI.show(byId("author-wallet-output"), message, error);
}

// Loads and shows the wallet overview; answers it or nothing.
async function refreshAuthorWallet(button = byId("refresh-author-wallet"), quiet = false) {
  const generation = authorWalletHistoryGeneration;
  const config = authorWalletConfig();
  const network = authorWalletNetwork(config);
  const control = button || byId("refresh-author-wallet");
  RudedUI.busy(control, true, "Reading chain…");
  try {
    const overview = await RudedUI.invoke("author_wallet_state", network);
    if (generation !== authorWalletHistoryGeneration) return undefined;
    await RudedUI.renderWalletOverview("author", overview, config, true);
    if (generation !== authorWalletHistoryGeneration) return undefined;
    authorWalletLoaded = true;
    const keepHistory = quiet && RudedUI.paymentRail(config) === "sei-native" && authorWalletHistoryLoaded;
    if (!keepHistory) refreshAuthorWalletHistory(config, quiet);
    if (!quiet) authorWalletOutput("Wallet refreshed.");
    return overview;
  } catch (error) {
    if (quiet) RudedUI.toast(String(error), true);
    else authorWalletOutput(String(error), true);
    return undefined;
  } finally {
    RudedUI.busy(control, false);
  }
}

async function refreshAuthorWalletHistory(config = authorWalletConfig(), quiet = false) {
  if (!RudedUI.invoke || authorWalletHistoryLoading) return;
  authorWalletHistoryLoading = true;
  const generation = authorWalletHistoryGeneration;
  RudedUI.renderWalletHistory("author", [], config, true);
  try {
    const history = await RudedUI.invoke("author_wallet_history", authorWalletNetwork(config));
    if (generation === authorWalletHistoryGeneration) {
      const record = history || {};
      RudedUI.renderWalletHistory("author", record.transfers, config, false, record.partial === true);
      authorWalletHistoryLoaded = true;
    }
  } catch {
    if (generation === authorWalletHistoryGeneration) {
      authorWalletHistoryLoaded = false;
      RudedUI.renderWalletHistoryMessage("author", "Recent activity is unavailable. Refresh to try again.");
      if (!quiet) authorWalletOutput("Wallet refreshed. Recent activity is unavailable; refresh to try again.", true);
    }
  } finally {
    authorWalletHistoryLoading = false;
    if (generation !== authorWalletHistoryGeneration) refreshAuthorWalletHistory(authorWalletConfig(), quiet);
  }
}

function setAuthorWithdrawLabel(label) {
  const button = byId("prepare-author-wallet-send");
  // A busy button restores the stored label when it ends.
  if (button.hasAttribute("data-label")) button.setAttribute("data-label", label);
  else button.textContent = label;
}

function forgetAuthorWalletPreparation() {
  authorWalletPreparation = null;
  authorWalletPreparationNetwork = null;
  authorWalletPreparationGeneration += 1;
  setAuthorWithdrawLabel("Review withdrawal");
}

function invalidateAuthorWalletReads() {
  authorWalletLoaded = false;
  authorWalletHistoryLoaded = false;
  authorWalletHistoryGeneration += 1;
}

function changeAuthorWalletNetwork() {
  RudedUI.applyWalletNetwork("author");
  forgetAuthorWalletPreparation();
  invalidateAuthorWalletReads();
  if (currentAuthorView === "profile" && RudedUI.invoke && publisherReady) refreshAuthorWallet(undefined, true);
}

async function copyAuthorWalletAddress() {
  try {
    const address = byId("author-wallet-address").textContent;
    if (!address.startsWith("0x")) throw new Error("Unlock the Author wallet first.");
    await RudedUI.copyText(address, "Receive address copied.");
  } catch (error) {
    authorWalletOutput(String(error), true);
  }
}

async function copyAuthorWalletToken() {
  const config = authorWalletConfig();
  const native = RudedUI.paymentRail(config) === "sei-native";
  try {
    await RudedUI.copyText(config && config.tokenAddress, native ? "Asset copied." : "Token contract copied.");
  } catch (error) {
    authorWalletOutput(String(error), true);
  }
}

function authorWalletNotReadyLine(answer, config) {
  const decimals = RudedUI.paymentDecimals(config);
  const symbol = authorWalletSymbol(config);
  const wallet = (answer && answer.wallet) || {};
  const readiness = String(answer && answer.readiness).replaceAll("_", " ");
  let line = `Withdrawal not ready: ${readiness}. ${symbol} balance ${RudedUI.formatUnits(
    wallet.tokenBalanceMinor,
    decimals,
    symbol
  )}`;
  if (answer && answer.maximumFeeWei !== undefined && answer.maximumFeeWei !== null) {
    line += `; maximum fee ${answer.maximumFeeWei} wei`;
  }
  return `${line}.`;
}

async function prepareAuthorWalletSend() {
  const button = byId("prepare-author-wallet-send");
  const confirming = authorWalletPreparation !== null;
  let label = confirming ? "Confirm withdrawal" : "Review withdrawal";
  let transactionHash = null;
  RudedUI.busy(button, true, confirming ? "Broadcasting…" : "Estimating fee…");
  try {
    const config = authorWalletConfig();
    if (!confirming) {
      const generation = authorWalletPreparationGeneration;
      const network = authorWalletNetwork(config);
      const amountMinor = authorWalletAmountToMinorUnits(byId("author-wallet-send-amount").value, config);
      const answer = await RudedUI.invoke("prepare_author_wallet_send", {
        ...network,
        recipient: byId("author-wallet-recipient").value,
        amountMinor,
      });
      if (generation !== authorWalletPreparationGeneration) {
        label = "Review withdrawal";
        authorWalletOutput("Wallet inputs changed while preparing. Review the withdrawal again.", true);
        return;
      }
      const record = answer || {};
      if (!record.preparationId) {
        label = "Review withdrawal";
        authorWalletOutput(authorWalletNotReadyLine(record, config), true);
        return;
      }
      authorWalletPreparation = record.preparationId;
      authorWalletPreparationNetwork = network;
      label = "Confirm withdrawal";
      const amount = RudedUI.formatUnits(record.amountMinor, RudedUI.paymentDecimals(config), authorWalletSymbol(config));
      authorWalletOutput(
        `Review ${amount} to ${record.recipient}. Maximum network fee ${record.maximumFeeWei} wei. Confirming will broadcast this exact transaction.`
      );
      return;
    }
    const network = authorWalletPreparationNetwork || authorWalletNetwork(config);
    const preparationId = authorWalletPreparation;
    authorWalletPreparation = null;
    authorWalletPreparationNetwork = null;
    label = "Review withdrawal";
    const submission = (await RudedUI.invoke("confirm_author_wallet_send", { preparationId })) || {};
    transactionHash = submission.transactionHash;
    if (submission.acceptedByRpc === false) {
      authorWalletOutput(
        `The RPC did not confirm submission. Check ${transactionHash} before preparing another withdrawal.`,
        true
      );
      return;
    }
    authorWalletOutput(`Withdrawal submitted: ${transactionHash}. Checking confirmation status…`);
    const status = (await RudedUI.invoke("wallet_transaction_status", { ...network, transactionHash })) || {};
    authorWalletOutput(`Withdrawal ${status.status}: ${transactionHash} · ${status.confirmations} confirmations.`);
  } catch (error) {
    authorWalletPreparation = null;
    authorWalletPreparationNetwork = null;
    label = "Review withdrawal";
    const prefix = transactionHash
      ? `Withdrawal submitted: ${transactionHash}. Confirmation status could not refresh. `
      : "";
    authorWalletOutput(`${prefix}${String(error)}`, true);
  } finally {
    RudedUI.busy(button, false);
    button.textContent = authorWalletPreparation === null ? "Review withdrawal" : label;
  }
}

// ---- Chapter pages and staging ------------------------------------------------------------

const MAX_CHAPTER_PAGES = 500;
const MAX_SOURCE_PAGE_BYTES = 50 * 1024 * 1024;
const MAX_CHAPTER_SOURCE_BYTES = 512 * 1024 * 1024;
const PAGE_UPLOAD_CHUNK_BYTES = 512 * 1024;
const PAGE_PREVIEW_TYPE = "image/avif";
const PAGE_COUNT_HINT = "PNG, JPEG, WebP, or AVIF · up to 500 pages";

function selectedPageFiles() {
  if (RudedUI.isAndroid) return nativePageFiles;
  const input = byId("page-files");
  return input && input.files ? Array.from(input.files) : [];
}

function selectedPageCount() {
  return draftPagesStaged ? draftPageTokens.length : selectedPageFiles().length;
}

// Reading order: picked files by name with numbers compared as numbers (page9 before page10).
function orderedPageFiles() {
  const files = selectedPageFiles().slice();
  if (RudedUI.isAndroid) return files;
  return files.sort((a, b) => String(a.name).localeCompare(String(b.name), undefined, { numeric: true }));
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

// Clean-up calls whose failure changes nothing for the author.
async function invokeIgnoringFailure(name, args) {
  try {
    await RudedUI.invoke(name, args);
  } catch {
    // The native side drops what no draft refers to; nothing to report.
  }
}

function discardStagedPages(tokens) {
  return tokens.length > 0 ? invokeIgnoringFailure("discard_staged_chapter_pages", { stagedPages: tokens }) : undefined;
}

// Uploads and converts the pages one after the other; a failure leaves nothing staged. A
// staging for which `current` stops holding ends before its next page (nothing to report).
async function stagePageFiles(selected, button, current = () => true) {
  const tokens = [];
  let importToken = null;
  const progress = (text) => {
    if (button) button.textContent = text;
  };
  // The next page is read while this one uploads and converts, and the next chunk encoded
  // while this one crosses the bridge: the sends themselves stay one after the other. A read
  // that fails is reported when its page's turn comes.
  const readAhead = (index) => {
    if (index >= selected.length) return null;
    const reading = RudedUI.readFileBytes(selected[index]);
    reading.catch(() => {});
    return reading;
  };
  const encodeChunk = (bytes, offset) =>
    offset < bytes.length ? RudedUI.encodeBytesBase64(bytes.subarray(offset, offset + PAGE_UPLOAD_CHUNK_BYTES)) : null;
  try {
    let reading = readAhead(0);
    for (let index = 0; index < selected.length; index += 1) {
      if (!current()) throw new Error("The page selection was replaced.");
      const label = `page ${tokens.length + 1} of ${selected.length}`;
      importToken = await RudedUI.invoke("begin_chapter_page_import");
      const bytes = await reading;
      reading = readAhead(index + 1);
      let chunkBase64 = encodeChunk(bytes, 0);
      for (let offset = 0; offset < bytes.length; offset += PAGE_UPLOAD_CHUNK_BYTES) {
        progress(`Reading ${label}…`);
        const sent = RudedUI.invoke("stage_chapter_page_chunk", { importToken, chunkBase64 });
        chunkBase64 = encodeChunk(bytes, offset + PAGE_UPLOAD_CHUNK_BYTES);
        await sent;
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
    throw error;
  }
}

// Stages a new selection in the background and makes it the chapter's page list.
async function persistDraftPages() {
  const selected = orderedPageFiles();
  if (!RudedUI.invoke || selected.length === 0) return;
  draftSaveGeneration += 1;
  const generation = draftSaveGeneration;
  try {
    validateSelectedPageFiles(selected);
    const tokens = await stagePageFiles(selected, undefined, () => generation === draftSaveGeneration);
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
  } catch (error) {
    if (generation === draftSaveGeneration) RudedUI.toast(String(error), true);
  }
}

// Abandons a page selection still being picked or staged: its late result is discarded, and
// the continue and publish actions no longer wait for it.
function invalidateNativePageSelection() {
  nativePageSelectionGeneration += 1;
  draftSaveGeneration += 1;
  nativePageFilesReady = Promise.resolve();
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

function pageButton(text, disabled, action) {
  const button = document.createElement("button");
  button.type = "button";
  button.className = "secondary";
  button.textContent = text;
  button.disabled = disabled;
  button.addEventListener("click", action);
  return button;
}

function renderDraftPages(generation) {
  if (generation === undefined) {
    draftPagePreviewGeneration += 1;
    generation = draftPagePreviewGeneration;
  }
  const last = draftPageTokens.length - 1;
  const items = draftPageTokens.map((token, index) => {
    const item = document.createElement("li");
    item.className = "draft-page-item";
    const image = document.createElement("img");
    image.alt = `Page ${index + 1}`;
    // A staged page is a full reader-size image: decoded off the page's script thread, so a
    // list of them does not stall the window while it loads.
    image.decoding = "async";
    const url = draftPagePreviewUrls.get(token);
    if (url) image.src = url;
    const label = document.createElement("small");
    label.textContent = `Page ${index + 1}`;
    const actions = document.createElement("div");
    actions.className = "draft-page-actions";
    actions.append(
      pageButton("Up", index === 0, () => moveDraftPage(index, -1)),
      pageButton("Down", index === last, () => moveDraftPage(index, 1)),
      pageButton("Remove", false, () => removeDraftPage(index))
    );
    item.append(image, label, actions);
    return item;
  });
  byId("draft-page-list").replaceChildren(...items);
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
  renderDraftPages();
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
  renderDraftPages();
  updateAuthorFlow();
}

// Loads one thumbnail; a rendering that started meanwhile makes the load stop without effect.
function loadDraftPagePreview(token, generation) {
  if (!RudedUI.invoke || draftPagePreviewUrls.has(token)) return Promise.resolve();
  const running = draftPagePreviewLoads.get(token);
  if (running) return running;
  let abandoned = false;
  const load = (async () => {
    const chunks = [];
    let offset = 0;
    for (;;) {
      const chunk = (await RudedUI.invoke("load_staged_chapter_page_chunk", { token, offset })) || {};
      chunks.push(RudedUI.decodeBase64(chunk.dataBase64 === undefined || chunk.dataBase64 === null ? "" : chunk.dataBase64));
      const next = Number(chunk.nextOffset);
      if (draftPagePreviewGeneration !== generation) {
        abandoned = true;
        return;
      }
      if (chunk.complete === true) break;
      if (!(next > offset)) throw new Error("The staged page chunk offset is invalid.");
      offset = next;
    }
    if (draftPagePreviewGeneration !== generation) {
      abandoned = true;
      return;
    }
    const url = URL.createObjectURL(new Blob(chunks, { type: PAGE_PREVIEW_TYPE }));
    draftPagePreviewUrls.set(token, url);
    renderDraftPages(generation);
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
  updatePageCountLabel();
  if (RudedUI.invoke) nativePageFilesReady = persistDraftPages();
  else queueAuthorDraftSave();
  updateAuthorFlow();
}

// ---- Author profile and drafts ------------------------------------------------------------

function loadAuthorProfile() {
  try {
    const profile = JSON.parse(window.localStorage.getItem(AUTHOR_PROFILE_KEY));
    return profile && typeof profile === "object" && !Array.isArray(profile) ? profile : {};
  } catch {
    return {};
  }
}

function storeAuthorProfile(values) {
  const profile = { ...loadAuthorProfile(), ...values };
  window.localStorage.setItem(AUTHOR_PROFILE_KEY, JSON.stringify(profile));
  return profile;
}

function saveAuthorProfile(values) {
  storeAuthorProfile(values);
  renderAuthorDashboard();
}

function loadAuthorDrafts() {
  const native = Array.isArray(nativeAuthorDrafts) ? nativeAuthorDrafts : [];
  let local = [];
  try {
    const stored = JSON.parse(window.localStorage.getItem(AUTHOR_DRAFTS_KEY));
    if (Array.isArray(stored)) local = stored;
  } catch {
    return native.slice();
  }
  const nativeIds = new Set(native.map((draft) => draft && draft.id));
  const extra = local.filter(
    (draft) =>
      draft && typeof draft === "object" && typeof draft.id === "string" && draft.id !== "" && !nativeIds.has(draft.id)
  );
  return native.concat(extra);
}

function storyMetadata() {
  return {
    comicSummary: byId("comic-summary").value.trim(),
    contentLanguage: byId("story-language").value,
    publisherIsAuthor: byId("publisher-is-author").checked,
    authorName: byId("story-author-name").value.trim(),
  };
}

function newDraftId() {
  if (window.crypto && typeof window.crypto.randomUUID === "function") return window.crypto.randomUUID();
  return `draft-${Date.now()}`;
}

function newStoryId() {
  const bytes = window.crypto.getRandomValues(new Uint8Array(32));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
}

async function saveAuthorDraft() {
  const chapterTitle = byId("chapter-title").value.trim();
  if (chapterTitle === "" && selectedPageCount() === 0 && !draftPagesStaged) return;
  const id = activeDraftId || newDraftId();
  if (activeChapterNumber === 0) activeChapterNumber = nextDraftChapterNumber();
  const access = draftAccessTerms();
  const metadata = storyMetadata();
  const draft = {
    id,
    comicId: selectedComicId || textOr(loadAuthorProfile().comicId, ""),
    comicTitle: byId("comic-title").value.trim(),
    comicSummary: metadata.comicSummary,
    contentLanguage: metadata.contentLanguage,
    publisherIsAuthor: metadata.publisherIsAuthor,
    authorName: metadata.authorName,
    chapterTitle,
    chapterNumber: activeChapterNumber,
    accessRail: access.accessRail,
    amountMinor: access.amountMinor,
    stagedPages: draftPageTokens.slice(),
    pageCount: selectedPageCount(),
    updatedAt: Date.now(),
  };
  activeDraftId = id;
  const drafts = [draft, ...loadAuthorDrafts().filter((entry) => entry.id !== id)];
  if (RudedUI.invoke) await RudedUI.invoke("save_author_draft", { draft });
  try {
    window.localStorage.setItem(AUTHOR_DRAFTS_KEY, JSON.stringify(drafts));
  } catch (error) {
    if (!RudedUI.invoke) throw error;
  }
  nativeAuthorDrafts = [draft, ...nativeAuthorDrafts.filter((entry) => entry && entry.id !== id)];
}

// Saves and deletions run one after the other, each once the one before it has settled.
function queueDraftOperation(operation, propagate) {
  const run = draftSaveQueue.then(() => operation());
  draftSaveQueue = run.catch((error) => {
    if (!propagate) RudedUI.toast(String(error), true);
  });
  return propagate ? run : draftSaveQueue;
}

function queueAuthorDraftSave({ propagate = false } = {}) {
  return queueDraftOperation(saveAuthorDraft, propagate);
}

function removeAuthorDraft(id = activeDraftId) {
  if (!id) return draftSaveQueue;
  try {
    const stored = JSON.parse(window.localStorage.getItem(AUTHOR_DRAFTS_KEY));
    const local = Array.isArray(stored) ? stored.filter((draft) => !(draft && draft.id === id)) : [];
    window.localStorage.setItem(AUTHOR_DRAFTS_KEY, JSON.stringify(local));
  } catch {
    // An unreadable local list holds no draft to keep.
  }
  const tail = queueDraftOperation(async () => {
    nativeAuthorDrafts = nativeAuthorDrafts.filter((draft) => !(draft && draft.id === id));
    if (RudedUI.invoke) await RudedUI.invoke("delete_author_draft", { draftId: id });
  }, false);
  if (id === activeDraftId) {
    activeDraftId = "";
    activeChapterNumber = 0;
  }
  return tail;
}

function nextDraftChapterNumber() {
  const title = byId("comic-title").value.trim();
  const summaries = Array.isArray(authorComicSummaries) ? authorComicSummaries : [];
  const story =
    summaries.find((summary) => selectedComicId !== "" && summary.comicId === selectedComicId) ||
    summaries.find((summary) => summary.title === title);
  const published = story && Array.isArray(story.chapters) ? story.chapters.length : 0;
  const numbers = loadAuthorDrafts()
    .filter((draft) => draft && typeof draft === "object")
    .filter((draft) =>
      selectedComicId !== ""
        ? draft.comicId === selectedComicId || (!draft.comicId && draft.comicTitle === title)
        : draft.comicTitle === title
    )
    .map((draft) => (typeof draft.chapterNumber === "number" ? draft.chapterNumber : 0));
  return Math.max(published, ...numbers) + 1;
}

function displayChapterTitle() {
  const title = byId("chapter-title").value.trim();
  if (title !== "") return title;
  return `Chapter ${activeChapterNumber > 0 ? activeChapterNumber : nextDraftChapterNumber()}`;
}

function syncStoryCreditFields() {
  const isAuthor = byId("publisher-is-author").checked;
  const name = byId("story-author-name");
  byId("story-author-name-field").hidden = isAuthor;
  name.required = !isAuthor;
  if (isAuthor) name.setCustomValidity("");
}

function setStoryFields(summary, language, isAuthor, authorName) {
  byId("comic-summary").value = summary;
  byId("story-language").value = language;
  byId("publisher-is-author").checked = isAuthor;
  byId("story-author-name").value = authorName;
  syncStoryCreditFields();
}

function publishedStory(comicId) {
  const summaries = Array.isArray(authorComicSummaries) ? authorComicSummaries : [];
  return comicId === "" ? undefined : summaries.find((summary) => summary && summary.comicId === comicId);
}

function restoreSelectedStoryMetadata() {
  const story = publishedStory(selectedComicId);
  const profile = loadAuthorProfile();
  if (!story && textOr(profile.comicId, "") !== selectedComicId) return;
  const source = story || profile;
  const summary = story && typeof story.summary === "string" ? story.summary : textOr(profile.comicSummary, "");
  setStoryFields(
    summary,
    textOr(source.contentLanguage, textOr(profile.contentLanguage, "en")),
    source.publisherIsAuthor !== false,
    textOr(source.authorName, textOr(profile.authorName, ""))
  );
}

function restoreDraftStory(draft) {
  setStoryFields(
    textOr(draft.comicSummary, ""),
    textOr(draft.contentLanguage, "en"),
    draft.publisherIsAuthor !== false,
    textOr(draft.authorName, "")
  );
}

function restoreDraftAccess(draft) {
  if (!draft.accessRail) return;
  const config = RudedUI.paymentConfig();
  const rail = byId("author-payment-rail");
  if (draft.accessRail === "free") rail.value = "free";
  else if (draft.accessRail === "test" && config.environment !== "production") rail.value = "test";
  else rail.value = RudedUI.paymentRail(config);
  const price = byId("payment-price");
  if (rail.value === "free" || rail.value === "test") price.value = "";
  else price.value = draft.amountMinor ? minorUnitsToPrice(draft.amountMinor) : "";
  syncPaymentFields();
}

function hideGiftCard() {
  byId("published-gift-card").hidden = true;
}

async function beginNewChapter({ saveDraft = true, restoreStory = true } = {}) {
  if (saveDraft && !chapterPublished) await queueAuthorDraftSave();
  if (restoreStory) restoreSelectedStoryMetadata();
  chapterPublished = false;
  hideGiftCard();
  lastPublishedChapter = null;
  clearChapterPages(true);
  byId("chapter-title").value = "";
  activeDraftId = "";
  resumedDraftId = "";
  activeChapterNumber = 0;
  byId("file-count").textContent = PAGE_COUNT_HINT;
  updateAuthorFlow();
  showAuthorPublishing(0);
}

async function beginNewStory() {
  if (!chapterPublished) await queueAuthorDraftSave();
  selectedComicId = newStoryId();
  storeAuthorProfile({ comicId: selectedComicId, comicTitle: "" });
  byId("comic-title").value = "";
  setStoryFields("", "en", true, "");
  await beginNewChapter({ saveDraft: false, restoreStory: false });
}

async function leaveChapter() {
  const saved =
    activeDraftId !== "" &&
    resumedDraftId === activeDraftId &&
    loadAuthorDrafts().some((draft) => draft.id === activeDraftId);
  const unfinished = selectedPageCount() > 0 || byId("chapter-title").value.trim() !== "";
  if (!saved && unfinished && !window.confirm("Discard this unfinished chapter and return to the dashboard?")) return;
  const draftId = activeDraftId;
  clearChapterPages(true);
  byId("chapter-title").value = "";
  activeChapterNumber = 0;
  if (saved) {
    activeDraftId = "";
    resumedDraftId = "";
  } else {
    await removeAuthorDraft(draftId);
  }
  chapterPublished = authorChapterCount > 0;
  updatePageCountLabel();
  updateAuthorFlow();
  showAuthorDashboard();
}

function resumeDraft(draft, story) {
  activeDraftId = draft.id;
  resumedDraftId = draft.id;
  activeChapterNumber = typeof draft.chapterNumber === "number" ? draft.chapterNumber : 0;
  draftPageTokens = Array.isArray(draft.stagedPages) ? draft.stagedPages.slice() : [];
  draftPagesStaged = true;
  clearDraftPagePreviewUrls();
  if (textOr(draft.comicId, "") !== "") selectedComicId = draft.comicId;
  invalidateNativePageSelection();
  nativePageFiles = [];
  byId("page-files").value = "";
  byId("comic-title").value = textOr(draft.comicTitle, textOr(story && story.title, ""));
  restoreDraftStory(draft);
  byId("chapter-title").value = textOr(draft.chapterTitle, "");
  restoreDraftAccess(draft);
  updatePageCountLabel();
  renderDraftPages();
  chapterPublished = false;
  hideGiftCard();
  updateAuthorFlow();
  showAuthorPublishing(0);
}

// ---- Story editing ------------------------------------------------------------------------

function utf8Length(text) {
  return new TextEncoder().encode(text).length;
}

function syncEditStoryCredit() {
  const isAuthor = byId("edit-publisher-is-author").checked;
  byId("edit-story-author-field").hidden = isAuthor;
  byId("edit-story-author-name").required = !isAuthor;
}

function openStoryEditor(event) {
  const menu = event.currentTarget.closest("details");
  if (menu) menu.open = false;
  const story = publishedStory(selectedComicId);
  if (!story) return;
  byId("edit-story-title").value = textOr(story.title, "");
  byId("edit-story-summary").value = textOr(story.summary, "");
  byId("edit-story-language").value = textOr(story.contentLanguage, "en");
  byId("edit-publisher-is-author").checked = story.publisherIsAuthor !== false;
  byId("edit-story-author-name").value = textOr(story.authorName, "");
  syncEditStoryCredit();
  const output = byId("edit-story-output");
  output.textContent = "";
  output.classList.remove("visible", "error");
  byId("edit-story-panel").hidden = false;
  byId("edit-story-title").focus();
}

async function submitStoryEdit(event) {
  event.preventDefault();
  if (storySaveInFlight) return;
  storySaveInFlight = true;
  const submit = byId("edit-story-panel").querySelector('button[type="submit"]');
  submit.disabled = true;
  const output = byId("edit-story-output");
  let stopped = false;
  try {
    const title = byId("edit-story-title").value.trim();
    if (utf8Length(title) > 512) throw new Error("The story title cannot exceed 512 bytes.");
    stopped = await stopSharingForMutation();
    const story = {
      comicSummary: byId("edit-story-summary").value,
      contentLanguage: byId("edit-story-language").value,
      publisherIsAuthor: byId("edit-publisher-is-author").checked,
      authorName: byId("edit-story-author-name").value,
    };
    await RudedUI.invoke("update_author_story", { storyId: selectedComicId, comicTitle: title, ...story });
    saveAuthorProfile({ comicId: selectedComicId, comicTitle: title, ...story });
    byId("edit-story-panel").hidden = true;
    await refreshComicsView();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  }
  if (stopped) {
    try {
      await resumeSharingAfterMutation();
    } catch (error) {
      RudedUI.show(output, String(error), true);
    }
  }
  storySaveInFlight = false;
  submit.disabled = false;
}

// ---- Access and publishing ----------------------------------------------------------------

const PAID_CARD_TEXT = "Readers unlock this chapter for a price.";
const SEI_PAID_CARD_TEXT = "Native-SEI paid access is not available yet.";

function paymentText(value) {
  return value === undefined || value === null ? "" : String(value);
}

function paymentSymbol(config = RudedUI.paymentConfig()) {
  return paymentText(config && config.tokenSymbol) || "USDC";
}

function railCard(value) {
  return document.querySelector(`input[name="author-payment-rail-choice"][value="${value}"]`);
}

function syncPaymentFields() {
  const paidRail = RudedUI.paymentRail();
  const paidUnavailable = paidRail === "sei-native";
  const select = byId("author-payment-rail");
  if (select.value === "evm-erc20" || select.value === "sei-native") select.value = paidUnavailable ? "free" : paidRail;
  const priced = select.value === paidRail;
  for (const block of document.querySelectorAll(".paid-access-fields")) block.hidden = !priced;
  for (const input of document.querySelectorAll("input[data-evm-payment]")) input.disabled = !priced;
  const paid = railCard("paid");
  paid.checked = priced;
  railCard("free").checked = select.value === "free";
  paid.disabled = paidUnavailable;
  const description = paid.closest("label").querySelector("span");
  if (description) description.textContent = paidUnavailable ? SEI_PAID_CARD_TEXT : PAID_CARD_TEXT;
  updateAuthorFlow();
}

function priceToMinorUnits(value) {
  return RudedUI.parseUnits(value, RudedUI.paymentDecimals(), paymentSymbol());
}

// A price in minor units as the price field shows it.
function minorUnitsToPrice(amountMinor, decimals = RudedUI.paymentDecimals()) {
  let price;
  try {
    price = RudedUI.decimalUnits(amountMinor, decimals);
  } catch {
    return "1.00";
  }
  return price.includes(".") ? price : `${price}.00`;
}

function paymentAssetMatchesActiveConfig(asset) {
  const configured = paymentText(RudedUI.paymentConfig().tokenAddress);
  const text = paymentText(asset);
  return text !== "" && configured !== "" && text.toLowerCase() === configured.toLowerCase();
}

// A paid chapter of another token than the configured one is shown as the default stablecoin.
function chapterOfForeignToken(chapter) {
  return chapter.rail === "evm-erc20" && !paymentAssetMatchesActiveConfig(chapter.paymentAsset);
}

function paymentDecimalsForChapter(chapter) {
  return chapterOfForeignToken(chapter) ? 6 : RudedUI.paymentDecimals();
}

function paymentSymbolForChapter(chapter) {
  return chapterOfForeignToken(chapter) ? "USDC" : paymentSymbol();
}

function paymentInput() {
  const rail = byId("author-payment-rail").value;
  const input = {
    rail,
    rpcUrl: "",
    chainId: "",
    tokenAddress: "",
    amountMinor: "",
    confirmations: "",
    accessProducts: [],
    bundleAmountMinor: "",
    subscriptionAmountMinor: "",
    subscriptionDurationSecs: "",
  };
  if (rail === "free" || rail === "test") return input;
  const config = RudedUI.paymentConfig();
  return {
    ...input,
    rail: RudedUI.paymentRail(config),
    rpcUrl: byId("payment-rpc-url").value.trim() || paymentText(config.rpcUrl),
    chainId: paymentText(config.chainId),
    tokenAddress: paymentText(config.tokenAddress),
    amountMinor: priceToMinorUnits(byId("payment-price").value),
    confirmations: paymentText(config.confirmations),
  };
}

function comicPaymentInput() {
  return paymentInput();
}

// The payment input as publisher sharing receives it (its start and its resume after a
// change) and as a publication sends it while sharing runs: no products, no comic-wide offers.
async function comicServicePaymentInput() {
  return {
    ...comicPaymentInput(),
    accessProducts: [],
    bundleAmountMinor: "",
    subscriptionAmountMinor: "",
    subscriptionDurationSecs: "",
    comicOffers: [],
  };
}

function draftAccessTerms() {
  const rail = byId("author-payment-rail").value;
  if (rail === "free" || rail === "test") return { accessRail: rail, amountMinor: "" };
  let amountMinor = "";
  try {
    amountMinor = priceToMinorUnits(byId("payment-price").value);
  } catch {
    // An unfinished price is stored as no price.
  }
  return { accessRail: "paid", amountMinor };
}

function accessChoiceChanged(event) {
  byId("author-payment-rail").value = event.currentTarget.value === "free" ? "free" : RudedUI.paymentRail();
  syncPaymentFields();
  queueAuthorDraftSave();
}

function publishedMessage(pageCount) {
  const count = Number(pageCount);
  const pages = `Published ${pageCount} ${count === 1 ? "page" : "pages"} to your catalog.`;
  return `${pages} ${serviceShared ? "Your existing sharing session is being updated." : "Start publisher sharing when you are ready."}`;
}

async function publishChapter() {
  const button = byId("publish-chapter");
  const output = byId("publish-output");
  RudedUI.busy(button, true, "Processing pages locally…");
  try {
    const pending = nativePageFilesReady;
    try {
      await pending;
    } catch {
      // A failed background staging reported itself; the pages are staged below.
    }
    if (pending !== nativePageFilesReady) return;
    if (!publisherReady) throw new Error("Create or restore a publisher before publishing.");
    const publisherName = byId("publisher-display-name").value.trim();
    if (publisherName === "") throw new Error("Enter a publisher name.");
    const payment = serviceShared ? await comicServicePaymentInput() : paymentInput();
    let stagedPages = draftPageTokens.slice();
    if (stagedPages.length === 0) {
      const selected = orderedPageFiles();
      validateSelectedPageFiles(selected);
      stagedPages = await stagePageFiles(selected, button);
    }
    const result = await RudedUI.invoke("publish_chapter", {
      storyId: selectedComicId,
      comicTitle: byId("comic-title").value,
      comicSummary: byId("comic-summary").value,
      contentLanguage: byId("story-language").value,
      publisherIsAuthor: byId("publisher-is-author").checked,
      authorName: byId("story-author-name").value,
      chapterTitle: byId("chapter-title").value,
      chapterNumber: activeChapterNumber || nextDraftChapterNumber(),
      stagedPages,
      hostedStorageUrl: byId("hosted-storage-url").value,
      hostedStorageToken: byId("hosted-storage-token").value,
      backupPresignUrl: byId("backup-presign-url").value,
      backupPresignToken: byId("backup-presign-token").value,
      payment,
    });
    if (byId("chapter-title").value.trim() === "") byId("chapter-title").value = displayChapterTitle();
    RudedUI.show(output, publishedMessage(result.pageCount));
    chapterPublished = true;
    lastPublishedChapter = result;
    await removeAuthorDraft(activeDraftId);
    resumedDraftId = "";
    clearChapterPages(false);
    byId("published-gift-card").hidden = result.giftAvailable === false;
    selectedComicId = result.comicId;
    authorChapterCount = Number(await RudedUI.invoke("author_chapter_count"));
    saveAuthorProfile({
      publisherName,
      comicTitle: byId("comic-title").value.trim(),
      comicId: result.comicId,
      ...storyMetadata(),
    });
    updateAuthorFlow();
    showAuthorStep(3);
    await refreshSharing();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  } finally {
    RudedUI.busy(button, false);
  }
}

// ---- Gift sheet ---------------------------------------------------------------------------

const GIFT_TOTALS = [5, 10, 20];
const englishGifts = (count) => (count === 1 ? "gift" : "gifts");

const AUTHOR_GIFT_COPY = Object.freeze({
  en: {
    kicker: "Publisher commitment",
    title: "Gift chapter",
    description:
      "Choose a cumulative Reader total when you are ready. Nothing is committed before your explicit confirmation.",
    legend: "Cumulative Reader total",
    entry: "Gift chapter",
    cancel: "Not now",
    close: "Close gift chapter",
    total5: "5 Readers",
    total5Hint: "Start a five-reader commitment.",
    total10: "10 Readers",
    total10Hint: "Expand the commitment to ten.",
    total20: "20 Readers",
    total20Hint: "Use the maximum supported total.",
    confirm: (count) => `Confirm ${count} more ${englishGifts(count)}`,
    retry: (count) => `Retry ${count} more ${englishGifts(count)}`,
    summary: (count, total) => `Confirm ${count} more ${englishGifts(count)}. Cumulative total: ${total}.`,
    already: "Already confirmed",
    alreadySummary: "Already confirmed. Choose a larger total to add more Readers.",
    retryNotice: "The previous gift update can be retried. Nothing was counted twice.",
    pendingNotice: "Gift update is still being saved.",
    confirmed: (total) =>
      `Gift commitment confirmed for a cumulative total of ${total} ${total === 1 ? "Reader" : "Readers"}.`,
  },
  vi: {
    kicker: "Cam kết của Publisher",
    title: "Tặng chương",
    description: "Chọn tổng số Reader tích lũy khi bạn sẵn sàng. Chưa có gì được cam kết trước khi bạn xác nhận.",
    legend: "Tổng Reader tích lũy",
    entry: "Tặng chương",
    cancel: "Để sau",
    close: "Đóng tặng chương",
    total5: "5 Reader",
    total5Hint: "Bắt đầu cam kết cho năm Reader.",
    total10: "10 Reader",
    total10Hint: "Mở rộng cam kết lên mười.",
    total20: "20 Reader",
    total20Hint: "Dùng tổng tối đa được hỗ trợ.",
    confirm: (count) => `Xác nhận thêm ${count} Reader`,
    retry: (count) => `Thử lại thêm ${count} Reader`,
    summary: (count, total) => `Xác nhận thêm ${count} Reader. Tổng tích lũy: ${total}.`,
    already: "Đã xác nhận",
    alreadySummary: "Đã xác nhận. Chọn tổng số lớn hơn để thêm Reader.",
    retryNotice: "Có thể thử lại cập nhật quà tặng trước đó. Không có gì bị tính hai lần.",
    pendingNotice: "Cập nhật quà tặng vẫn đang được lưu.",
    confirmed: (total) => `Đã xác nhận cam kết quà tặng với tổng cộng ${total} Reader.`,
  },
  "zh-Hans": {
    kicker: "Publisher 承诺",
    title: "赠送章节",
    description: "准备好后选择累计 Reader 总数。明确确认前不会提交任何承诺。",
    legend: "累计 Reader 总数",
    entry: "赠送章节",
    cancel: "暂不",
    close: "关闭赠送章节",
    total5: "5 位 Reader",
    total5Hint: "开始承诺五位 Reader。",
    total10: "10 位 Reader",
    total10Hint: "将承诺扩大到十位。",
    total20: "20 位 Reader",
    total20Hint: "使用支持的最大总数。",
    confirm: (count) => `确认再赠送 ${count} 位`,
    retry: (count) => `重试赠送 ${count} 位`,
    summary: (count, total) => `确认再赠送 ${count} 位。累计总数：${total}。`,
    already: "已确认",
    alreadySummary: "已确认。选择更大的总数来增加 Reader。",
    retryNotice: "之前的赠送更新可以重试，不会重复计数。",
    pendingNotice: "赠送更新仍在保存。",
    confirmed: (total) => `赠送承诺已确认，累计总数为 ${total} 位 Reader。`,
  },
  ja: {
    kicker: "Publisher のコミットメント",
    title: "章をギフト",
    description: "準備ができたら Reader の累計数を選択します。明示的に確認するまでコミットされません。",
    legend: "Reader 累計数",
    entry: "章をギフト",
    cancel: "今はしない",
    close: "ギフト画面を閉じる",
    total5: "5 人の Reader",
    total5Hint: "5 人分のコミットメントを開始。",
    total10: "10 人の Reader",
    total10Hint: "コミットメントを10人分に拡大。",
    total20: "20 人の Reader",
    total20Hint: "対応する最大数を使用。",
    confirm: (count) => `${count} 人分を追加確認`,
    retry: (count) => `${count} 人分を再試行`,
    summary: (count, total) => `${count} 人分を追加確認。累計：${total}。`,
    already: "確認済み",
    alreadySummary: "確認済みです。Reader を増やすには大きい合計を選択してください。",
    retryNotice: "前回のギフト更新を再試行できます。二重計上はありません。",
    pendingNotice: "ギフト更新を保存中です。",
    confirmed: (total) => `ギフトのコミットメントを確認しました。累計：${total} 人。`,
  },
  ko: {
    kicker: "Publisher 약정",
    title: "챕터 선물하기",
    description: "준비되면 Reader 누적 인원을 선택하세요. 명시적으로 확인하기 전에는 아무것도 약정되지 않습니다.",
    legend: "Reader 누적 인원",
    entry: "챕터 선물하기",
    cancel: "나중에",
    close: "챕터 선물 닫기",
    total5: "Reader 5명",
    total5Hint: "Reader 5명 약정을 시작합니다.",
    total10: "Reader 10명",
    total10Hint: "약정을 10명으로 늘립니다.",
    total20: "Reader 20명",
    total20Hint: "지원되는 최대 인원을 사용합니다.",
    confirm: (count) => `${count}명 추가 확인`,
    retry: (count) => `${count}명 추가 재시도`,
    summary: (count, total) => `${count}명 추가 확인. 누적 인원: ${total}명.`,
    already: "이미 확인됨",
    alreadySummary: "이미 확인되었습니다. Reader를 더 추가하려면 큰 총 인원을 선택하세요.",
    retryNotice: "이전 선물 업데이트를 다시 시도할 수 있습니다. 중복 집계되지 않습니다.",
    pendingNotice: "선물 업데이트를 저장하는 중입니다.",
    confirmed: (total) => `선물 약정을 확인했습니다. 누적 인원: Reader ${total}명.`,
  },
});

function giftLocale(language) {
  const tag = String(language || "en").toLowerCase();
  if (tag.startsWith("vi")) return "vi";
  if (tag.startsWith("zh")) return "zh-Hans";
  if (tag.startsWith("ja")) return "ja";
  if (tag.startsWith("ko")) return "ko";
  return "en";
}

function authorGiftCopy() {
  return AUTHOR_GIFT_COPY[giftLocale(navigator.language)];
}

function renderAuthorGiftCopy() {
  const copy = authorGiftCopy();
  for (const element of document.querySelectorAll("[data-gift-copy]")) {
    const text = copy[element.getAttribute("data-gift-copy")];
    if (typeof text === "string") element.textContent = text;
  }
  byId("close-gift-chapter").setAttribute("aria-label", copy.close);
}

function giftTotalInputs() {
  return Array.from(document.querySelectorAll('input[name="gift-total"]'));
}

function selectedGiftTotal() {
  const checked = giftTotalInputs().find((input) => input.checked);
  return checked ? Number(checked.value) : 0;
}

function hideOutput(output) {
  output.textContent = "";
  output.classList.remove("visible", "error");
}

function renderGiftChapter(state) {
  renderAuthorGiftCopy();
  const copy = authorGiftCopy();
  activeGiftState = state;
  const confirmed = Number(state.confirmedTotal) || 0;
  const selected = Number(state.selectedTotal) || 0;
  const committed = Number(state.committedRecipients) || 0;
  const pending = Math.max(0, selected - confirmed);
  const locked = state.status === "pending" || state.status === "retryable";
  for (const input of giftTotalInputs()) {
    const value = Number(input.value);
    input.checked = value === selected;
    input.disabled = value < Math.max(confirmed, committed) || (locked && value !== selected);
  }
  byId("gift-chapter-copy").textContent = pending > 0 ? copy.summary(pending, selected) : copy.alreadySummary;
  const confirm = byId("confirm-gift-chapter");
  confirm.disabled = pending === 0;
  confirm.textContent =
    state.status === "retryable" ? copy.retry(pending) : pending > 0 ? copy.confirm(pending) : copy.already;
  const output = byId("gift-chapter-output");
  if (state.status === "retryable") RudedUI.show(output, copy.retryNotice, true);
  else if (state.status === "pending") RudedUI.show(output, copy.pendingNotice);
  else hideOutput(output);
}

async function openGiftChapter(chapterId, trigger, output = byId("gift-chapter-output"), returnFocus = trigger) {
  if (!RudedUI.invoke || !chapterId) return;
  RudedUI.busy(trigger, true, "Opening…");
  let stopped = false;
  try {
    stopped = await stopSharingForMutation();
    giftSharingResume = stopped;
    let state = await RudedUI.invoke("author_gift_state", { chapterId });
    if (!state) state = await RudedUI.invoke("prepare_author_gift", { chapterId, selectedTotal: 5 });
    activeGiftChapterId = chapterId;
    renderGiftChapter(state);
    giftSheetReturnFocus = returnFocus || trigger || document.activeElement;
    byId("gift-chapter-sheet").hidden = false;
    requestAnimationFrame(() => byId("confirm-gift-chapter").focus());
  } catch (error) {
    if (stopped) {
      giftSharingResume = false;
      try {
        await resumeSharingAfterMutation();
      } catch (resumeError) {
        RudedUI.show(output, String(resumeError), true);
      }
    }
    RudedUI.show(output, String(error), true);
    // The sheet's own output is hidden with the sheet; the author learns of the failure here.
    if (output && output.closest("[hidden]")) RudedUI.toast(String(error), true);
  } finally {
    RudedUI.busy(trigger, false);
  }
}

function closeGiftChapter() {
  const focusTarget = giftSheetReturnFocus;
  giftSheetReturnFocus = null;
  byId("gift-chapter-sheet").hidden = true;
  const output = byId("gift-chapter-output");
  hideOutput(output);
  activeGiftState = null;
  activeGiftChapterId = "";
  if (giftSharingResume) {
    giftSharingResume = false;
    resumeSharingAfterMutation().catch((error) => {
      RudedUI.show(output, String(error), true);
      RudedUI.toast(String(error), true);
    });
  }
  if (focusTarget && focusTarget.isConnected && !focusTarget.disabled && typeof focusTarget.focus === "function") {
    requestAnimationFrame(() => focusTarget.focus({ preventScroll: true }));
  }
}

function chooseGiftTotal() {
  if (!activeGiftState) return;
  renderGiftChapter({
    ...activeGiftState,
    selectedTotal: selectedGiftTotal(),
    status: activeGiftState.status === "pending" ? "pending" : "ready",
  });
}

async function confirmGiftChapter() {
  if (!activeGiftState || !activeGiftChapterId) return;
  const button = byId("confirm-gift-chapter");
  const output = byId("gift-chapter-output");
  const total = selectedGiftTotal();
  const chapterId = activeGiftChapterId;
  RudedUI.busy(button, true, "Confirming…");
  let rendered = false;
  try {
    const state = await RudedUI.invoke("confirm_author_gift", {
      intentId: activeGiftState.intentId,
      chapterId,
      selectedTotal: total,
    });
    renderGiftChapter(state);
    rendered = true;
    RudedUI.show(output, authorGiftCopy().confirmed(Number(state.confirmedTotal) || total));
  } catch (error) {
    try {
      const state = await RudedUI.invoke("author_gift_state", { chapterId });
      if (state) {
        renderGiftChapter(state);
        rendered = true;
      }
    } catch {
      // The confirmation's own error is the one to show.
    }
    RudedUI.show(output, String(error), true);
  }
  if (rendered) {
    button.removeAttribute("data-label");
    return;
  }
  RudedUI.busy(button, false);
}

// ---- Dashboard and comics view ------------------------------------------------------------

function renderAuthorDashboard() {
  byId("comics-share").disabled = authorChapterCount === 0;
  refreshComicsView();
}

async function refreshComicsView() {
  const list = byId("author-story-list");
  if (!list || !RudedUI.invoke || !publisherReady) return;
  try {
    const summaries = await RudedUI.invoke("author_comic_summaries");
    authorComicSummaries = Array.isArray(summaries) ? summaries : [];
    renderComicsView();
  } catch (error) {
    list.replaceChildren(document.createTextNode(`Stories unavailable: ${String(error)}`));
  }
}

function countText(count, word) {
  return `${count} ${count === 1 ? word : `${word}s`}`;
}

function chapterCount(story) {
  return Array.isArray(story.chapters) ? story.chapters.length : 0;
}

function draftStoryTitle(draft) {
  return textOr(draft.comicTitle, "Untitled story");
}

function storyEntries() {
  const summaries = Array.isArray(authorComicSummaries) ? authorComicSummaries : [];
  const entries = summaries.map((summary) => ({ ...summary, comicTitle: summary.title, draftCount: 0 }));
  for (const draft of loadAuthorDrafts()) {
    const entry = entries.find((candidate) =>
      draft.comicId ? candidate.comicId === draft.comicId : candidate.title === draft.comicTitle
    );
    if (entry) {
      entry.draftCount += 1;
      continue;
    }
    entries.push({
      comicId: textOr(draft.comicId, ""),
      comicTitle: textOr(draft.comicTitle, ""),
      title: draftStoryTitle(draft),
      summary: textOr(draft.comicSummary, ""),
      contentLanguage: textOr(draft.contentLanguage, "en"),
      publisherIsAuthor: draft.publisherIsAuthor !== false,
      authorName: textOr(draft.authorName, ""),
      chapters: [],
      draftCount: 1,
    });
  }
  return entries;
}

function normalizedSearch(text) {
  return String(text).toLocaleLowerCase().normalize("NFD").replace(/[\u0300-\u036f]/g, "");
}

function chapterDisplayTitle(chapter, position) {
  const title = typeof chapter.title === "string" ? chapter.title.trim() : "";
  return title !== "" ? title : `Chapter ${position + 1}`;
}

function chapterPriceLabel(chapter) {
  if (chapter.rail === "free") return "Free";
  const price = minorUnitsToPrice(chapter.amountMinor, paymentDecimalsForChapter(chapter));
  return `${price} ${paymentSymbolForChapter(chapter)}`;
}

function renderComicsView() {
  const list = byId("author-story-list");
  if (!list || !publisherReady) return;
  const title = byId("comic-title").value.trim();
  const drafts = loadAuthorDrafts();
  const draft =
    drafts.find((entry) => activeDraftId !== "" && entry.id === activeDraftId) ||
    drafts.find((entry) => (selectedComicId !== "" ? entry.comicId === selectedComicId : entry.comicTitle === title));
  const summaries = Array.isArray(authorComicSummaries) ? authorComicSummaries : [];
  const profileId = textOr(loadAuthorProfile().comicId, "");
  let story =
    publishedStory(selectedComicId) || publishedStory(profileId) || summaries.find((summary) => summary.title === title);
  if (!story && draft) {
    story = {
      comicId: textOr(draft.comicId, ""),
      comicTitle: textOr(draft.comicTitle, ""),
      title: draftStoryTitle(draft),
      summary: textOr(draft.comicSummary, ""),
      chapters: [],
    };
  }
  selectedComicId = story ? textOr(story.comicId, "") : "";
  if (story && byId("comic-title").value === "") byId("comic-title").value = textOr(story.comicTitle, story.title);
  renderStoryList();
  renderComicDetail(story);
}

function rowText(title, line) {
  const text = document.createElement("span");
  text.className = "row-copy";
  const bold = document.createElement("b");
  bold.textContent = title;
  const detail = document.createElement("span");
  detail.textContent = line;
  text.append(bold, detail);
  return text;
}

function renderStoryList() {
  const list = byId("author-story-list");
  const entries = storyEntries();
  if (entries.length === 0) {
    list.replaceChildren(listMessage("Your next story starts here. Create a story, then add its first chapter."));
    list.firstChild.classList.add("story-empty");
    return;
  }
  list.replaceChildren(
    ...entries.map((entry) => {
      const title = textOr(entry.title, "Untitled story");
      const row = document.createElement("button");
      row.type = "button";
      row.className = "story-row";
      row.setAttribute("aria-label", `Open ${title}`);
      const cover = document.createElement("span");
      cover.setAttribute("aria-hidden", "true");
      let line = countText(chapterCount(entry), "chapter");
      if (entry.draftCount > 0) line += ` · ${countText(entry.draftCount, "draft")}`;
      const arrow = document.createElement("span");
      arrow.className = "row-arrow";
      arrow.setAttribute("aria-hidden", "true");
      arrow.textContent = "›";
      row.append(cover, rowText(title, line), arrow);
      row.addEventListener("click", () => openStory(entry));
      return row;
    })
  );
}

async function openStory(entry) {
  if (!chapterPublished) await queueAuthorDraftSave();
  activeDraftId = "";
  resumedDraftId = "";
  activeChapterNumber = 0;
  clearChapterPages(true);
  byId("chapter-title").value = "";
  updatePageCountLabel();
  selectedComicId = textOr(entry.comicId, "");
  const profile = loadAuthorProfile();
  byId("comic-title").value = textOr(entry.comicTitle, textOr(entry.title, ""));
  setStoryFields(
    typeof entry.summary === "string" ? entry.summary : textOr(profile.comicSummary, ""),
    textOr(entry.contentLanguage, textOr(profile.contentLanguage, "en")),
    entry.publisherIsAuthor !== false,
    textOr(entry.authorName, textOr(profile.authorName, ""))
  );
  storeAuthorProfile({ comicId: selectedComicId, comicTitle: byId("comic-title").value, ...storyMetadata() });
  comicDetailOpen = true;
  comicTab = "all";
  comicSearch = "";
  comicSearchOpen = false;
  renderComicsView();
}

function storyDrafts(story) {
  const title = story.title;
  return loadAuthorDrafts()
    .filter((draft) =>
      selectedComicId !== ""
        ? draft.comicId === selectedComicId || (!draft.comicId && draft.comicTitle === title)
        : draftStoryTitle(draft) === title
    )
    .map((draft, index) => ({ draft, index }))
    .sort((a, b) => (Number(b.draft.updatedAt) || 0) - (Number(a.draft.updatedAt) || 0) || a.index - b.index)
    .map(({ draft }) => draft);
}

function numberCell(text) {
  const cell = document.createElement("span");
  cell.className = "chapter-num";
  cell.textContent = text;
  return cell;
}

function draftRow(draft, story) {
  const title = textOr(draft.chapterTitle, `Chapter ${Number(draft.chapterNumber) || 1}`);
  const row = document.createElement("button");
  row.type = "button";
  row.className = "chapter-main draft-row";
  row.setAttribute("aria-label", `Resume ${title}`);
  const pages = Number(draft.pageCount) || 0;
  row.append(numberCell("Draft"), rowText(title, `${countText(pages, "page")} · Saved draft`));
  row.addEventListener("click", () => resumeDraft(draft, story));
  return row;
}

function chapterRow(chapter, position) {
  const title = chapterDisplayTitle(chapter, position);
  const row = document.createElement("div");
  row.className = "chapter-row";
  const main = document.createElement("button");
  main.type = "button";
  main.className = "chapter-main";
  main.setAttribute("aria-label", `Preview ${title}`);
  main.append(numberCell(String(position + 1).padStart(2, "0")), rowText(title, `${chapterPriceLabel(chapter)} · Published`));
  main.addEventListener("click", () =>
    openAuthorPreview(chapter).catch((error) => {
      RudedUI.show(byId("author-service-output"), String(error), true);
      RudedUI.toast(String(error), true);
    })
  );
  const menu = document.createElement("details");
  menu.className = "chapter-overflow";
  const summary = document.createElement("summary");
  summary.textContent = "More";
  summary.setAttribute("aria-label", `More options for ${title}`);
  const panel = document.createElement("div");
  panel.className = "chapter-overflow-menu";
  const gift = document.createElement("button");
  gift.type = "button";
  gift.className = "secondary";
  gift.setAttribute("data-gift-copy", "entry");
  gift.textContent = authorGiftCopy().entry;
  gift.addEventListener("click", () => {
    menu.open = false;
    openGiftChapter(chapter.chapterId, gift, byId("gift-chapter-output"), summary);
  });
  panel.append(gift);
  menu.append(summary, panel);
  row.append(main, menu);
  return row;
}

function renderComicDetail(story) {
  const workspace = byId("author-comics-workspace");
  const detail = byId("author-comic-detail");
  workspace.hidden = comicDetailOpen;
  detail.hidden = !(comicDetailOpen && story);
  if (!comicDetailOpen || !story) return;
  byId("edit-story-panel").hidden = true;
  byId("comic-detail-title").textContent = textOr(story.title, "Untitled story");
  byId("comic-detail-summary").textContent = countText(chapterCount(story), "chapter");
  for (const [id, tab] of [
    ["comic-tab-all", "all"],
    ["comic-tab-drafts", "drafts"],
  ]) {
    const button = byId(id);
    button.classList.toggle("selected", comicTab === tab);
    button.setAttribute("aria-selected", comicTab === tab ? "true" : "false");
  }
  byId("comic-chapter-search").hidden = !comicSearchOpen;
  byId("chapter-search").value = comicSearch;
  const list = byId("author-comic-chapter-list");
  if (comicTab === "drafts") {
    const drafts = storyDrafts(story);
    list.replaceChildren(
      ...(drafts.length === 0 ? [listMessage("No drafts yet.")] : drafts.map((draft) => draftRow(draft, story)))
    );
    return;
  }
  const query = normalizedSearch(comicSearch);
  const chapters = (Array.isArray(story.chapters) ? story.chapters : [])
    .map((chapter, position) => ({ chapter, position }))
    .reverse()
    .filter(
      ({ chapter, position }) =>
        query === "" ||
        normalizedSearch(`${position + 1} ${chapterDisplayTitle(chapter, position)}`).includes(query)
    );
  if (chapters.length === 0) {
    list.replaceChildren(listMessage(query !== "" ? "No chapters found." : "No chapters yet."));
    return;
  }
  list.replaceChildren(...chapters.map(({ chapter, position }) => chapterRow(chapter, position)));
}

function openSelectedStoryShare() {
  const story = publishedStory(selectedComicId);
  const chapters = story && Array.isArray(story.chapters) ? story.chapters : [];
  preferredShareTargetId = chapters.length > 0 ? textOr(chapters[chapters.length - 1].chapterId, "") : "";
  return openDashboardShare();
}

async function openDashboardShare() {
  if (shareTargets.length > 0) {
    showAuthorPublishing(3);
    const wanted = preferredShareTargetId.toLowerCase();
    const index = shareTargets.findIndex(
      (target) => wanted !== "" && String(target.chapterId).toLowerCase() === wanted
    );
    if (index >= 0) {
      byId("share-target").value = String(index);
      await showShareTarget(index);
    }
    return;
  }
  if (serviceShared) await invokeIgnoringFailure("stop_author_service");
  serviceShared = false;
  updateAuthorFlow();
  showAuthorPublishing(3);
}

function shareStory(event) {
  const menu = event && event.currentTarget.closest("details");
  if (menu) menu.open = false;
  openSelectedStoryShare().catch((error) => RudedUI.show(byId("author-service-output"), String(error), true));
}

// ---- Chapter preview ----------------------------------------------------------------------

async function openAuthorPreview(chapter) {
  if (!RudedUI.invoke || !chapter || !chapter.chapterId) {
    throw new Error("This chapter is not available for local preview.");
  }
  try {
    await closeAuthorPreview();
  } catch {
    // A preview that would not close is replaced by the new one anyway.
  }
  const preview = await RudedUI.invoke("prepare_author_chapter_preview", { chapterId: chapter.chapterId });
  authorPreviewSession = { ...preview, pageIndex: 0 };
  const panel = byId("author-preview-panel");
  if (!panel.open) {
    if (typeof panel.showModal === "function") panel.showModal();
    else panel.setAttribute("open", "");
  }
  try {
    await loadAuthorPreviewPage(0, true);
  } catch (error) {
    await closeAuthorPreview();
    throw error;
  }
}

function setPreviewButtons(session) {
  byId("author-preview-previous").disabled = session.pageIndex <= 0;
  byId("author-preview-next").disabled = session.pageIndex + 1 >= Number(session.pageCount);
}

// Loads one page; a failure of a later page leaves the page on screen (`raise` reports it).
async function loadAuthorPreviewPage(index, raise = false) {
  const session = authorPreviewSession;
  if (!session || authorPreviewPageLoading) return;
  authorPreviewPageLoading = true;
  byId("author-preview-previous").disabled = true;
  byId("author-preview-next").disabled = true;
  const number = index + 1;
  const status = byId("author-preview-status");
  status.textContent = `Loading page ${number} of ${session.pageCount}…`;
  try {
    const chunks = [];
    let offset = 0;
    for (;;) {
      const chunk =
        (await RudedUI.invoke("load_author_preview_page_chunk", { renderId: session.renderId, pageIndex: index, offset })) ||
        {};
      chunks.push(RudedUI.decodeBase64(chunk.dataBase64 === undefined || chunk.dataBase64 === null ? "" : chunk.dataBase64));
      if (authorPreviewSession !== session || chunk.complete === true) break;
      const next = Number(chunk.nextOffset);
      if (!(next > offset)) throw new Error("Author page chunk offset is invalid.");
      offset = next;
    }
    if (authorPreviewSession !== session) return;
    clearAuthorPreview();
    authorPreviewUrl = URL.createObjectURL(new Blob(chunks, { type: session.mediaType }));
    const image = byId("author-preview-image");
    image.src = authorPreviewUrl;
    image.alt = `${session.title}, page ${number}`;
    status.textContent = `${session.title} · page ${number} of ${session.pageCount}`;
    session.pageIndex = index;
  } catch (error) {
    if (raise) throw error;
  } finally {
    authorPreviewPageLoading = false;
    if (authorPreviewSession === session) setPreviewButtons(session);
  }
}

async function closeAuthorPreview() {
  clearAuthorPreview();
  authorPreviewSession = null;
  const stopped = RudedUI.invoke ? invokeIgnoringFailure("stop_author_chapter_preview") : undefined;
  const panel = byId("author-preview-panel");
  if (panel.open) {
    if (typeof panel.close === "function") panel.close();
    else panel.removeAttribute("open");
  }
  await stopped;
}

function clearAuthorPreview() {
  if (authorPreviewUrl) URL.revokeObjectURL(authorPreviewUrl);
  authorPreviewUrl = null;
  byId("author-preview-image").removeAttribute("src");
}

function previewStep(step) {
  const session = authorPreviewSession;
  if (authorPreviewPageLoading || !session) return;
  const target = session.pageIndex + step;
  if (target < 0 || target >= Number(session.pageCount)) return;
  loadAuthorPreviewPage(target);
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
  if (view === "comics" && currentAuthorView !== "comics") {
    comicDetailOpen = false;
    comicTab = "all";
    comicSearch = "";
    comicSearchOpen = false;
  }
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

// ---- Settings sheet -------------------------------------------------------------------------

function restoreSharingSettings(sharing) {
  if (!sharing) return;
  if (typeof sharing.displayName === "string" && sharing.displayName !== "") {
    byId("publisher-display-name").value = sharing.displayName;
  }
  const payment = sharing.payment;
  if (!payment) return;
  const config = RudedUI.paymentConfig();
  const text = (value) => (value === undefined || value === null ? "" : String(value));
  const matches =
    text(payment.chainId) === text(config.chainId) &&
    text(payment.tokenAddress).toLowerCase() === text(config.tokenAddress).toLowerCase();

  const rail = byId("author-payment-rail");
  if (payment.rail === "free") rail.value = "free";
  else if (payment.rail === "test" && config.environment !== "production") rail.value = "test";
  else rail.value = RudedUI.paymentRail(config);

  const rpc = byId("payment-rpc-url");
  rpc.value = matches ? text(payment.rpcUrl) || text(config.rpcUrl) : text(config.rpcUrl);
  if (matches && text(payment.rpcUrl) !== "" && text(payment.rpcUrl) !== text(config.rpcUrl)) {
    rpc.setAttribute("data-user-edited", "true");
  } else {
    rpc.removeAttribute("data-user-edited");
  }
  byId("payment-chain-id").value = text(config.chainId) || text(payment.chainId);
  byId("payment-token-address").value = text(config.tokenAddress) || text(payment.tokenAddress);
  byId("payment-confirmations").value = text(config.confirmations) || text(payment.confirmations);
  byId("payment-price").value = matches ? minorUnitsToPrice(payment.amountMinor) : "";
  syncPaymentFields();
}

// A settings action runs one of onboarding's flows; the flow tells what it achieved, and only
// an achieved change is announced.
async function runSettingsFlow(flow, message) {
  try {
    if (await flow()) RudedUI.toast(message);
  } catch (error) {
    RudedUI.toast(String(error), true);
  }
}

// ---- Team keys ----------------------------------------------------------------------------

function formatDateTime(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString();
}

function formatDate(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleDateString();
}

function listMessage(text) {
  const line = document.createElement("div");
  line.className = "empty-catalog";
  line.textContent = text;
  return line;
}

function delegationItem(delegation) {
  const item = document.createElement("article");
  item.className = "delegation-item";
  if (delegation.revoked === true) item.classList.add("revoked");
  const details = document.createElement("div");
  const key = document.createElement("b");
  key.textContent = String(delegation.delegatePublicKey ?? "");
  const line = document.createElement("span");
  const capabilities = Array.isArray(delegation.capabilities) ? delegation.capabilities.join(", ") : "";
  line.textContent = `${capabilities} · expires ${formatDate(delegation.expiresAt)} · ${String(delegation.objectHash ?? "")}`;
  details.append(key, line);
  item.append(details);
  if (delegation.revoked !== true) {
    const revoke = document.createElement("button");
    revoke.type = "button";
    revoke.className = "secondary";
    revoke.textContent = "Revoke";
    revoke.addEventListener("click", () => revokeDelegation(delegation.objectHash, revoke));
    item.append(revoke);
  }
  return item;
}

async function refreshDelegations() {
  if (!RudedUI.invoke) return;
  const list = byId("delegation-list");
  try {
    const delegations = await RudedUI.invoke("list_delegations");
    if (!Array.isArray(delegations) || delegations.length === 0) {
      list.replaceChildren(listMessage("No delegated keys on this device."));
      return;
    }
    list.replaceChildren(...delegations.map((delegation) => delegationItem(delegation || {})));
  } catch (error) {
    list.replaceChildren(listMessage(String(error)));
  }
}

async function createDelegation() {
  const button = byId("create-delegation");
  const output = byId("delegation-output");
  const capabilities = Array.from(document.querySelectorAll('input[name="delegation-capability"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
  RudedUI.busy(button, true, "Signing delegation…");
  try {
    const delegation = await RudedUI.invoke("create_delegation", {
      delegatePublicKey: byId("delegate-public-key").value,
      capabilities,
      validDays: Number(byId("delegation-valid-days").value),
    });
    RudedUI.show(output, `Delegation ${delegation.objectHash}\nExpires ${formatDateTime(delegation.expiresAt)}`);
    await refreshDelegations();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  } finally {
    RudedUI.busy(button, false);
  }
}

async function revokeDelegation(objectHash, button) {
  const output = byId("delegation-output");
  RudedUI.busy(button, true, "Revoking…");
  try {
    await RudedUI.invoke("revoke_delegation", { delegationHash: objectHash, reason: byId("revocation-reason").value });
    RudedUI.show(output, `Revoked delegation ${objectHash}`);
    await refreshDelegations();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  } finally {
    RudedUI.busy(button, false);
  }
}

// ---- Publisher sharing ----------------------------------------------------------------------

let sharingSnapshot = null;
let sharingTargetsKey = "";
let refreshingSharing = false;
let shareTargets = [];
let preferredShareTargetId = "";
let sharingResumeGeneration = 0;
let sharingResumePromise = null;

function publicShareLink(appLink) {
  return `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(appLink)}`;
}

function saveSharingProfile(fields) {
  const profile = loadAuthorProfile();
  Object.assign(profile, fields);
  try {
    window.localStorage.setItem(AUTHOR_PROFILE_KEY, JSON.stringify(profile));
  } catch {
    // A full or unavailable storage only loses the remembered links.
  }
}

function sharingElapsed(sharing) {
  const elapsed = Math.floor(Date.now() / 1000) - Number(sharing.startedAt);
  return Number.isFinite(elapsed) && elapsed > 0 ? elapsed : 0;
}

// The label and explanation of a status record (or of none).
function sharingLabels(sharing) {
  if (!sharing) return ["Offline", "Readers cannot connect to your catalog while sharing is stopped."];
  if (sharing.state === "verified") {
    return ["Online", "Readers can open your published comics while this device is sharing."];
  }
  if (sharing.state === "attention") {
    return ["Couldn't get your catalog online", "Your catalog is not reachable right now. Try sharing again."];
  }
  const slow = sharingElapsed(sharing) >= 60;
  const explanation = slow
    ? "Getting your catalog online is taking longer than expected. You can leave this screen while it continues."
    : "Getting your catalog online. Readers can use the link when this is ready.";
  if (slow && sharing.state !== "reconnecting") return ["Still getting your catalog online...", explanation];
  return ["Getting your catalog online...", explanation];
}

function discoveryLabel(sharing) {
  if (!sharing) return "Not updated this session";
  const labels = {
    listed: "Listed (availability is separate)",
    updating: "Updating listings",
    failed: "Update failed; retrying in background",
    disabled: "Not configured",
  };
  return labels[sharing.discovery] || "Updating listings";
}

function renderSharingStatus(sharing) {
  const record = sharing || null;
  sharingSnapshot = record;
  serviceShared = record !== null;
  const state = record ? String(record.state) : "stopped";
  const indicator = byId("sharing-indicator");
  indicator.setAttribute("data-state", state);
  // The style sheet colours the dot by a class of the state's name.
  for (const name of ["connecting", "reconnecting", "verified", "attention"]) {
    indicator.classList.toggle(name, state === name);
  }
  const [label, explanation] = sharingLabels(record);
  byId("sharing-indicator-text").textContent = label;
  byId("sharing-state").textContent = label;
  byId("sharing-explanation").textContent = explanation;
  if (record) {
    const elapsed = sharingElapsed(record);
    byId("sharing-elapsed").textContent = `${Math.floor(elapsed / 60)}m ${elapsed % 60}s`;
  } else {
    byId("sharing-elapsed").textContent = "Not running";
  }
  byId("sharing-discovery").textContent = discoveryLabel(record);
  const verified = record && record.lastVerifiedAt !== null && record.lastVerifiedAt !== undefined;
  byId("sharing-verified").textContent = verified
    ? new Date(Number(record.lastVerifiedAt) * 1000).toLocaleTimeString()
    : "Not verified";
  byId("sharing-transport").textContent = textOr(record && record.transport, "Stopped");
  const errors = [];
  if (record && record.lastError) errors.push(String(record.lastError));
  if (record && record.requestError) errors.push(`Last reader request error: ${record.requestError}`);
  byId("sharing-error").textContent = errors.join("\n");
  byId("sharing-index-error").textContent = record && record.discoveryError ? String(record.discoveryError) : "";

  const service = record && record.service ? record.service : null;
  const publisherLink = textOr(service && service.publisherLink, textOr(loadAuthorProfile().publisherLink, ""));
  byId("sharing-publisher-link").value = publisherLink ? publicShareLink(publisherLink) : "";
  byId("copy-publisher-link").disabled = !publisherLink;
  byId("share-publisher-link").disabled = !publisherLink;

  const action = byId("sharing-start");
  const attention = record !== null && record.state === "attention";
  action.textContent = attention ? "Try again" : record ? "Stop sharing" : "Start sharing";
  action.setAttribute("data-state", state);
  action.classList.toggle("primary", !record || attention);
  action.classList.toggle("secondary", Boolean(record) && !attention);
  action.disabled = !record && (!publisherReady || authorChapterCount === 0);

  if (service) {
    const key = `${service.publisherLink}:${service.chapterCount}`;
    if (key !== sharingTargetsKey) {
      sharingTargetsKey = key;
      saveSharingProfile({ publisherLink: service.publisherLink });
      renderShareTargets(service).catch((error) =>
        RudedUI.show(byId("author-service-output"), `Link available; QR unavailable: ${String(error)}`, true)
      );
    }
  }
  updateAuthorFlow();
}

async function refreshSharing() {
  if (!RudedUI.invoke || refreshingSharing || !publisherReady) return;
  refreshingSharing = true;
  try {
    const status = await RudedUI.refreshStatus("author");
    if (status) renderSharingStatus(status.sharing);
  } finally {
    refreshingSharing = false;
  }
}

async function publisherSharingArguments() {
  const tags = [];
  for (const piece of byId("discovery-tags").value.split(",")) {
    const tag = piece.trim().toLowerCase();
    if (tag !== "" && !tags.includes(tag)) tags.push(tag);
  }
  return {
    displayName: byId("publisher-display-name").value,
    payment: await comicServicePaymentInput(),
    discovery: { indexUrl: byId("discovery-index-url").value, tags },
  };
}

async function renderShareTargets(summary) {
  const publisherLink = String(summary.publisherLink ?? "");
  shareTargets = [{ label: "Publisher catalog", chapterId: "", link: publisherLink, launcher: publicShareLink(publisherLink) }];
  for (const chapter of Array.isArray(summary.chapterLinks) ? summary.chapterLinks : []) {
    shareTargets.push({
      label: String(chapter.title ?? ""),
      chapterId: String(chapter.chapterId ?? ""),
      link: String(chapter.chapterLink ?? ""),
      launcher: String(chapter.launcherUrl ?? ""),
    });
  }
  const select = byId("share-target");
  select.replaceChildren(
    ...shareTargets.map((target, index) => {
      const option = document.createElement("option");
      option.value = String(index);
      option.textContent = index === 0 ? "Publisher catalog" : `Chapter · ${target.label}`;
      return option;
    })
  );
  const preferred = preferredShareTargetId.toLowerCase();
  const found = preferred
    ? shareTargets.findIndex((target) => target.chapterId !== "" && target.chapterId.toLowerCase() === preferred)
    : -1;
  const initial = found > 0 ? found : 0;
  select.value = String(initial);
  await showShareTarget(initial);
}

async function showShareTarget(index) {
  const target = shareTargets[index];
  if (!target) return;
  byId("share-link").value = target.launcher;
  byId("share-launcher").href = target.launcher;
  byId("open-in-reader").href = target.link;
  await showPublisherQr(target.launcher);
  saveSharingProfile({ canonicalLink: target.link, launcherLink: target.launcher });
}

async function showPublisherQr(link) {
  const png = await RudedUI.invoke("generate_publisher_qr", { publisherLink: link });
  const address = URL.createObjectURL(new Blob([new Uint8Array(png)], { type: "image/png" }));
  if (publisherQrUrl) URL.revokeObjectURL(publisherQrUrl);
  publisherQrUrl = address;
  byId("publisher-qr-image").src = address;
  byId("publisher-qr").hidden = false;
}

async function shareLink(link, title) {
  if (!link) throw new Error("Create a public link first.");
  if (typeof navigator.share === "function") {
    await navigator.share({ title, text: title, url: link });
    RudedUI.toast("Share sheet opened.");
    return;
  }
  await RudedUI.copyText(link, `${title} copied.`);
}

// Runs a share action; the user's cancelling of the share sheet is no error.
async function runShare(link, title, output) {
  try {
    await shareLink(link, title);
  } catch (error) {
    if (error && error.name === "AbortError") return;
    RudedUI.show(output, String(error), true);
  }
}

async function startSharing() {
  const button = byId("start-author-service");
  const output = byId("author-service-output");
  RudedUI.busy(button, true, "Starting publisher session…");
  // Taken before the command: a status poll while it runs may already see the new session.
  const wasShared = serviceShared;
  try {
    const summary = await RudedUI.invoke("start_author_service", await publisherSharingArguments());
    byId("payment-payee").textContent = `Ruded Wallet · ${summary.paymentWalletAddress}`;
    const count = Number(summary.chapterCount);
    const message = wasShared
      ? "Discover settings saved. Listings are updating in the background; publisher sharing is still running."
      : `Publisher link created for ${count} ${count === 1 ? "chapter" : "chapters"}. ` +
        "Connecting and updating Discover in the background. The link may not be reachable yet.";
    saveSharingProfile({ publisherLink: summary.publisherLink });
    RudedUI.show(output, message);
    try {
      await renderShareTargets(summary);
    } catch (error) {
      RudedUI.show(output, `${message}\nQR unavailable: ${String(error)}`);
    }
    serviceShared = true;
    const selected = shareTargets[Number(byId("share-target").value)] || shareTargets[0];
    if (selected) saveSharingProfile({ canonicalLink: selected.link, launcherLink: selected.launcher });
    updateAuthorFlow();
    await RudedUI.refreshStatus("author");
    await refreshSharing();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  } finally {
    RudedUI.busy(button, false);
    updateAuthorFlow();
  }
}

async function stopSharing(button) {
  const output = byId("author-service-output");
  RudedUI.busy(button, true, "Stopping…");
  try {
    const stopped = await RudedUI.invoke("stop_author_service");
    RudedUI.show(output, stopped === true ? "Private Author service stopped." : "Private Author service was not running.");
    serviceShared = false;
    renderSharingStatus(null);
    updateAuthorFlow();
    await RudedUI.refreshStatus("author");
  } catch (error) {
    RudedUI.show(output, String(error), true);
    if (button.id === "stop-sharing") window.alert(String(error));
  } finally {
    RudedUI.busy(button, false);
  }
}

async function runSharingPanelAction() {
  const output = byId("sharing-action-output");
  if (sharingSnapshot && sharingSnapshot.state !== "attention") {
    try {
      await RudedUI.invoke("stop_author_service");
      await refreshSharing();
      RudedUI.toast("Publisher sharing stopped.");
    } catch (error) {
      RudedUI.show(output, String(error), true);
    }
    return;
  }
  if (sharingSnapshot) {
    try {
      await RudedUI.invoke("stop_author_service");
    } catch (error) {
      RudedUI.show(output, String(error), true);
      return;
    }
    serviceShared = false;
    sharingSnapshot = null;
    sharingTargetsKey = "";
    renderSharingStatus(null);
    updateAuthorFlow();
    byId("start-author-service").click();
    return;
  }
  byId("sharing-panel").close();
  showAuthorPublishing(3);
  byId("start-author-service").click();
}

async function stopSharingForMutation() {
  sharingResumeGeneration += 1;
  if (sharingResumePromise) {
    try {
      await sharingResumePromise;
    } catch {
      // The resume's failure belongs to the change that started it.
    }
  }
  if (!serviceShared || !RudedUI.invoke) return false;
  await RudedUI.invoke("stop_author_service");
  serviceShared = false;
  renderSharingStatus(null);
  try {
    await RudedUI.refreshStatus("author");
  } catch {
    // The next poll corrects the display.
  }
  updateAuthorFlow();
  return true;
}

async function resumeSharingAfterMutation() {
  if (!RudedUI.invoke || serviceShared) return;
  sharingResumeGeneration += 1;
  const generation = sharingResumeGeneration;
  const resume = (async () => {
    const summary = await RudedUI.invoke("start_author_service", await publisherSharingArguments());
    if (generation !== sharingResumeGeneration) {
      try {
        await RudedUI.invoke("stop_author_service");
      } catch {
        // The session is gone either way for the next change.
      }
      return;
    }
    saveSharingProfile({ publisherLink: summary.publisherLink });
    try {
      await renderShareTargets(summary);
    } catch {
      // The link fields are set; the QR follows with the next render.
    }
    serviceShared = true;
    await RudedUI.refreshStatus("author");
    await refreshSharing();
    updateAuthorFlow();
  })();
  sharingResumePromise = resume;
  try {
    await resume;
  } finally {
    if (sharingResumePromise === resume) sharingResumePromise = null;
  }
}

bind("sharing-indicator", "click", () => byId("sharing-panel").showModal());
bind("close-sharing-panel", "click", () => byId("sharing-panel").close());
bind("copy-publisher-link", "click", () =>
  RudedUI.copyText(byId("sharing-publisher-link").value, "Publisher link copied.").catch((error) =>
    RudedUI.show(byId("sharing-action-output"), String(error), true)
  )
);
bind("share-publisher-link", "click", () =>
  runShare(byId("sharing-publisher-link").value, "Ruded publisher", byId("sharing-action-output"))
);
bind("sharing-start", "click", runSharingPanelAction);
bind("start-author-service", "click", startSharing);
bind("stop-sharing", "click", (event) => stopSharing(event.currentTarget));
bind("stop-author-service", "click", (event) => stopSharing(event.currentTarget));
bind("share-target", "change", (event) =>
  showShareTarget(Number(event.currentTarget.value)).catch((error) =>
    RudedUI.show(byId("author-service-output"), String(error), true)
  )
);
bind("copy-share-link", "click", async () => {
  try {
    const link = byId("share-link").value;
    if (!link) throw new Error("Create a share link first.");
    await RudedUI.copyText(link, "Public link copied.");
  } catch (error) {
    RudedUI.show(byId("author-service-output"), String(error), true);
  }
});
bind("share-public-link", "click", () =>
  runShare(byId("share-link").value, "Ruded chapter", byId("author-service-output"))
);

// ---- Start-up -----------------------------------------------------------------------------

async function initializeAuthor() {
  await RudedOnboarding.start();
  syncPaymentFields();
  const profile = loadAuthorProfile();
  byId("publisher-display-name").value = textOr(profile.publisherName, "Your publisher");
  byId("comic-title").value = textOr(profile.comicTitle, "");
  selectedComicId = textOr(profile.comicId, "");
  if (!RudedUI.invoke) return;

  const status = await RudedUI.refreshStatus("author");
  if (!status) return;
  syncPaymentFields();
  publisherReady = status.publisherExists === true;
  serviceShared = Boolean(status.authorOnion);
  const sharing = status.sharing || null;
  if (sharing && sharing.discoveryInput) {
    const tags = sharing.discoveryInput.tags;
    byId("discovery-index-url").value = String(sharing.discoveryInput.indexUrl ?? "");
    byId("discovery-tags").value = Array.isArray(tags) ? tags.join(", ") : "";
  }
  restoreSharingSettings(sharing);
  try {
    const drafts = await RudedUI.invoke("author_drafts");
    nativeAuthorDrafts = Array.isArray(drafts) ? drafts : [];
  } catch {
    nativeAuthorDrafts = [];
  }
  authorChapterCount = Number(await RudedUI.invoke("author_chapter_count"));
  chapterPublished = serviceShared || authorChapterCount > 0;
  updateAuthorFlow();
  // A settings sheet opened while start-up was still reading stays open; closing it leads here.
  if (byId("author-settings-panel").hidden) showAuthorDashboard();
  else authorSettingsReturn = "dashboard";
  authorDataPlane.refresh();
  await refreshAuthorWallet(undefined, true);
  renderSharingStatus(sharing);
  await refreshDelegations();
}

// ---- Control bindings -----------------------------------------------------------------------

for (const button of document.querySelectorAll("[data-author-back]")) {
  button.addEventListener("click", () => showAuthorStep(currentAuthorStep - 1));
}
for (const button of document.querySelectorAll("[data-author-nav]")) {
  button.addEventListener("click", () => showAuthorDashboard(button.getAttribute("data-author-nav")));
}
bind("open-author-wallet-activity", "click", () => showAuthorDashboard("profile"));
bind("refresh-author-wallet", "click", () => refreshAuthorWallet(byId("refresh-author-wallet"), false));
bind("author-wallet-network", "change", changeAuthorWalletNetwork);
bind("copy-author-wallet-address", "click", copyAuthorWalletAddress);
bind("copy-author-wallet-token", "click", copyAuthorWalletToken);
bind("prepare-author-wallet-send", "click", prepareAuthorWalletSend);
for (const id of ["author-wallet-recipient", "author-wallet-send-amount"]) bind(id, "input", forgetAuthorWalletPreparation);
for (const id of ["payment-rpc-url", "payment-chain-id", "payment-token-address"]) {
  bind(id, "input", () => {
    forgetAuthorWalletPreparation();
    invalidateAuthorWalletReads();
  });
}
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

for (const id of ["comic-title", "chapter-title", "comic-summary", "story-language", "story-author-name", "payment-price"]) {
  bind(id, "input", () => queueAuthorDraftSave());
}
bind("publisher-is-author", "change", () => {
  syncStoryCreditFields();
  queueAuthorDraftSave();
  updateAuthorFlow();
});
bind("page-files", "change", pageFilesChanged);

for (const card of document.querySelectorAll('input[name="author-payment-rail-choice"]')) {
  card.addEventListener("change", accessChoiceChanged);
}
bind("author-payment-rail", "change", () => {
  syncPaymentFields();
  queueAuthorDraftSave();
});
bind("publish-chapter", "click", publishChapter);

bind("comic-menu-edit", "click", openStoryEditor);
bind("edit-publisher-is-author", "change", syncEditStoryCredit);
bind("cancel-edit-story", "click", () => {
  byId("edit-story-panel").hidden = true;
});
bind("edit-story-panel", "submit", submitStoryEdit);

bind("back-to-comics", "click", () => {
  comicDetailOpen = false;
  renderComicsView();
});
for (const [id, tab] of [
  ["comic-tab-all", "all"],
  ["comic-tab-drafts", "drafts"],
]) {
  bind(id, "click", () => {
    comicTab = tab;
    renderComicsView();
  });
}
bind("toggle-comic-search", "click", () => {
  comicSearchOpen = !comicSearchOpen;
  renderComicsView();
  if (comicSearchOpen) requestAnimationFrame(() => byId("chapter-search").focus());
});
bind("clear-comic-search", "click", () => {
  comicSearch = "";
  comicSearchOpen = false;
  renderComicsView();
});
bind("chapter-search", "input", (event) => {
  comicSearch = event.currentTarget.value;
  renderComicsView();
});
bind("comic-menu-share", "click", shareStory);
bind("comics-share", "click", () => shareStory());

bind("published-gift-chapter", "click", (event) =>
  openGiftChapter(lastPublishedChapter && lastPublishedChapter.chapterId, event.currentTarget, byId("published-gift-output"))
);
for (const input of document.querySelectorAll('input[name="gift-total"]')) input.addEventListener("change", chooseGiftTotal);
bind("confirm-gift-chapter", "click", confirmGiftChapter);
bind("close-gift-chapter", "click", closeGiftChapter);
bind("cancel-gift-chapter", "click", closeGiftChapter);

bind("close-author-preview", "click", () => closeAuthorPreview());
bind("author-preview-panel", "cancel", (event) => {
  event.preventDefault();
  closeAuthorPreview();
});
bind("author-preview-previous", "click", () => previewStep(-1));
bind("author-preview-next", "click", () => previewStep(1));

bind("export-publisher", "click", () =>
  runSettingsFlow(RudedOnboarding.exportBackup, "Publisher recovery backup saved. Keep its recovery key separate.")
);
bind("import-publisher", "click", () => runSettingsFlow(RudedOnboarding.importBackup, "Publisher recovery restored."));
bind("author-device-security", "click", () =>
  runSettingsFlow(RudedOnboarding.deviceSecurity, "Device unlock settings updated.")
);

bind("create-delegation", "click", createDelegation);

initializeAuthor().catch((error) => RudedUI.show(byId("device-state"), String(error), true));
RudedUI.initUpdater().catch(() => {});
setInterval(() => refreshSharing(), SHARING_POLL_MS);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refreshSharing();
});
window.addEventListener("pagehide", () => {
  if (publisherQrUrl) URL.revokeObjectURL(publisherQrUrl);
  publisherQrUrl = null;
});
