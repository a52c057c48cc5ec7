// The dashboard's comics view: the story list of published stories and drafts, a story's
// detail with its chapters (newest first, searchable) and its drafts, opening a story, and
// sharing the selected story.
//
// Offers: resetComicsView, renderAuthorDashboard, refreshComicsView, chapterPagesMissing.

let comicDetailOpen = false;
let comicTab = "all";
let comicSearch = "";
let comicSearchOpen = false;

// The comics view back at its story list: detail closed, tab "all", no search.
function resetComicsView() {
  comicDetailOpen = false;
  comicTab = "all";
  comicSearch = "";
  comicSearchOpen = false;
}

// "Share story", in the story menu and as the ↗ button: a story shares its published chapters.
function setStoryShare(enabled) {
  byId("comic-menu-share").disabled = !enabled;
  byId("comics-share").disabled = !enabled;
}

function renderAuthorDashboard() {
  setStoryShare(authorChapterCount > 0);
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

// Chapters restored from a backup, which holds no page images, until their blobs are back.
function missingPageCount(story) {
  return Array.isArray(story.chapters) ? story.chapters.filter((chapter) => chapter.pagesMissing === true).length : 0;
}

function chapterPagesMissing(chapterId) {
  const wanted = String(chapterId).toLowerCase();
  const summaries = Array.isArray(authorComicSummaries) ? authorComicSummaries : [];
  return summaries.some((summary) => Array.isArray(summary.chapters) && summary.chapters.some(
    (chapter) => chapter.pagesMissing === true && String(chapter.chapterId).toLowerCase() === wanted));
}

function dataFolderName() {
  const shown = byId("data-directory").textContent.trim();
  return shown.startsWith("/") ? shown : "this device's data folder";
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
  // A selected identifier that no published story has is a new story, or one that only drafts
  // know so far: the profile's story and a title match stand in only while none is selected, so
  // a list that answers late neither erases a new story nor merges it into another.
  let story =
    selectedComicId !== ""
      ? publishedStory(selectedComicId)
      : publishedStory(profileId) || summaries.find((summary) => summary.title === title);
  if (!story && draft) {
    story = {
      comicId: textOr(draft.comicId, ""),
      comicTitle: textOr(draft.comicTitle, ""),
      title: draftStoryTitle(draft),
      summary: textOr(draft.comicSummary, ""),
      chapters: [],
    };
  }
  if (story) selectedComicId = textOr(story.comicId, "");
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
      const missing = missingPageCount(entry);
      if (missing > 0) line += ` · ${missing} with pages missing`;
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
  forgetChapterDraft();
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
  const state = chapter.pagesMissing === true ? "Pages missing" : "Published";
  main.append(numberCell(String(position + 1).padStart(2, "0")), rowText(title, `${chapterPriceLabel(chapter)} · ${state}`));
  if (chapter.pagesMissing === true) row.classList.add("pages-missing");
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
  const missing = missingPageCount(story);
  const note = byId("comic-pages-missing");
  note.hidden = missing === 0;
  note.textContent = missing === 0 ? "" :
    `${missing === 1 ? "A chapter marked Pages missing came" : "Chapters marked Pages missing came"} from a backup ` +
    `without ${missing === 1 ? "its" : "their"} page images: copy the blobs folder of the device that published ` +
    `${missing === 1 ? "it" : "them"} into ${dataFolderName()} to bring ${missing === 1 ? "it" : "them"} back.`;
  setStoryShare(authorChapterCount > 0 && chapterCount(story) > 0);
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
