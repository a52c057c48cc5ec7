// Author page: the page state its features share, navigation between the publishing
// wizard, the dashboard and the settings sheet, `updateAuthorFlow`, the settings sheet's own
// controls, team keys and the page's start-up.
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

// Drafts of the wizard's chapter.
let activeDraftId = "";
let activeChapterNumber = 0;
let nativeAuthorDrafts = [];

// Comics view.
let comicDetailOpen = false;
let comicTab = "all";
let comicSearch = "";
let comicSearchOpen = false;

// Wallet view and sharing.
let authorWalletLoaded = false;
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

// ---- Hooks of features that land later --------------------------------------------------

// Dashboard: refreshes what the dashboard derives from the page state.
function renderAuthorDashboard() {}
// Wallet view: loads and shows the wallet overview; answers it or nothing.
async function refreshAuthorWallet(button, quiet) {}
// Access step: brings the access controls in line with the select and the configuration.
function syncPaymentFields() {}
// Access step: the payment input of a publication; raises the price's error.
function paymentInput() {}
// Drafts: begins a new chapter of the story in work, a new story, or leaves the chapter.
async function beginNewChapter() {}
async function beginNewStory() {}
async function leaveChapter() {}

// ---- Chapter pages and drafts, as far as the wizard reads them ----------------------------

function selectedPageFiles() {
  if (RudedUI.isAndroid) return nativePageFiles;
  const input = byId("page-files");
  return input && input.files ? Array.from(input.files) : [];
}

function selectedPageCount() {
  return draftPagesStaged ? draftPageTokens.length : selectedPageFiles().length;
}

// Abandons a page selection still being picked or staged: its late result is discarded, and
// the continue and publish actions no longer wait for it.
function invalidateNativePageSelection() {
  nativePageSelectionGeneration += 1;
  draftSaveGeneration += 1;
  nativePageFilesReady = Promise.resolve();
}

function loadAuthorProfile() {
  try {
    const profile = JSON.parse(window.localStorage.getItem(AUTHOR_PROFILE_KEY));
    return profile && typeof profile === "object" && !Array.isArray(profile) ? profile : {};
  } catch {
    return {};
  }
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

// The service payment input of sharing: the chapter payment input without products or
// comic-wide offers.
function sharingPaymentInput() {
  return {
    ...paymentInput(),
    accessProducts: [],
    bundleAmountMinor: "",
    subscriptionAmountMinor: "",
    subscriptionDurationSecs: "",
    comicOffers: [],
  };
}

function publisherSharingArguments() {
  const tags = [];
  for (const piece of byId("discovery-tags").value.split(",")) {
    const tag = piece.trim().toLowerCase();
    if (tag !== "" && !tags.includes(tag)) tags.push(tag);
  }
  return {
    displayName: byId("publisher-display-name").value,
    payment: sharingPaymentInput(),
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
  try {
    const summary = await RudedUI.invoke("start_author_service", publisherSharingArguments());
    byId("payment-payee").textContent = `Ruded Wallet · ${summary.paymentWalletAddress}`;
    const count = Number(summary.chapterCount);
    const message = serviceShared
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
    const summary = await RudedUI.invoke("start_author_service", publisherSharingArguments());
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
