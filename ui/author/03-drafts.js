// The remembered state of the wizard's chapter: the author profile in local storage, the
// chapter drafts (native and local) with their serialized save queue, chapter numbering, the
// story fields of step 1, beginning a new chapter or story, leaving and resuming a chapter,
// and editing a published story.
//
// Offers: activeDraftId, resumedDraftId, activeChapterNumber, nativeAuthorDrafts,
// loadAuthorProfile, storeAuthorProfile, saveAuthorProfile, loadAuthorDrafts, storyMetadata,
// queueAuthorDraftSave, removeAuthorDraft, forgetChapterDraft, nextDraftChapterNumber,
// displayChapterTitle, setStoryFields, publishedStory, beginNewChapter, beginNewStory,
// leaveChapter, resumeDraft.

const AUTHOR_PROFILE_KEY = "ruded-author-profile-v1";
const AUTHOR_DRAFTS_KEY = "ruded-author-drafts-v1";

let activeDraftId = "";
let resumedDraftId = "";
let activeChapterNumber = 0;
let nativeAuthorDrafts = [];
let draftSaveQueue = Promise.resolve();
let storySaveInFlight = false;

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
    // The pages the draft holds: picked files still staging, refused or abandoned are not.
    pageCount: draftPageTokens.length,
    updatedAt: Date.now(),
  };
  activeDraftId = id;
  if (RudedUI.invoke) await RudedUI.invoke("save_author_draft", { draft });
  // The local list as it stands once the native save is done: built before, it would put back
  // a draft that a deletion queued meanwhile has removed.
  const drafts = [draft, ...loadAuthorDrafts().filter((entry) => entry.id !== id)];
  try {
    window.localStorage.setItem(AUTHOR_DRAFTS_KEY, JSON.stringify(drafts));
  } catch (error) {
    if (!RudedUI.invoke) throw error;
  }
  nativeAuthorDrafts = [draft, ...nativeAuthorDrafts.filter((entry) => entry && entry.id !== id)];
}

// Saves and deletions run one after the other, each once the one before it has settled; the
// queue makes the local writes as well as the native ones, so each reaches both in order.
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
  const tail = queueDraftOperation(async () => {
    try {
      const stored = JSON.parse(window.localStorage.getItem(AUTHOR_DRAFTS_KEY));
      const local = Array.isArray(stored) ? stored.filter((draft) => !(draft && draft.id === id)) : [];
      window.localStorage.setItem(AUTHOR_DRAFTS_KEY, JSON.stringify(local));
    } catch {
      // An unreadable local list holds no draft to keep.
    }
    nativeAuthorDrafts = nativeAuthorDrafts.filter((draft) => !(draft && draft.id === id));
    if (RudedUI.invoke) await RudedUI.invoke("delete_author_draft", { draftId: id });
  }, false);
  if (id === activeDraftId) {
    activeDraftId = "";
    activeChapterNumber = 0;
  }
  return tail;
}

// The chapter on screen is saved under no draft any longer; its number is fixed afresh.
function forgetChapterDraft() {
  activeDraftId = "";
  resumedDraftId = "";
  activeChapterNumber = 0;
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
  resumeDraftPages(Array.isArray(draft.stagedPages) ? draft.stagedPages : []);
  if (textOr(draft.comicId, "") !== "") selectedComicId = draft.comicId;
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

for (const id of ["comic-title", "chapter-title", "comic-summary", "story-language", "story-author-name", "payment-price"]) {
  bind(id, "input", () => queueAuthorDraftSave());
}
bind("publisher-is-author", "change", () => {
  syncStoryCreditFields();
  queueAuthorDraftSave();
  updateAuthorFlow();
});

bind("comic-menu-edit", "click", openStoryEditor);
bind("edit-publisher-is-author", "change", syncEditStoryCredit);
bind("cancel-edit-story", "click", () => {
  byId("edit-story-panel").hidden = true;
});
bind("edit-story-panel", "submit", submitStoryEdit);
