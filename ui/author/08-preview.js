// The local preview of a published chapter: one page at a time in a modal dialog, loaded in
// chunks from the native core, with Previous and Next.
//
// Offers: openAuthorPreview.

let authorPreviewSession = null;
let authorPreviewPageLoading = false;
let authorPreviewUrl = null;
// A preview is being opened: a second click (a double click on a chapter row) would stop it in
// the native core and then close the dialog with the first one's expired page.
let authorPreviewOpening = false;

async function openAuthorPreview(chapter) {
  if (!RudedUI.invoke || !chapter || !chapter.chapterId) {
    throw new Error("This chapter is not available for local preview.");
  }
  if (authorPreviewOpening) return;
  authorPreviewOpening = true;
  try {
    await openPreviewOf(chapter);
  } finally {
    authorPreviewOpening = false;
  }
}

async function openPreviewOf(chapter) {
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

function previewStatus(session, number) {
  return `${session.title} · page ${number} of ${session.pageCount}`;
}

function setPreviewButtons(session) {
  byId("author-preview-previous").disabled = session.pageIndex <= 0;
  byId("author-preview-next").disabled = session.pageIndex + 1 >= Number(session.pageCount);
}

// A step disables the button that was pressed while the page loads, which drops the focus:
// it goes back to that button, or to the other one at either end, or to the close button.
function refocusPreviewStep(pressed) {
  const active = document.activeElement;
  if (active && active !== document.body && active !== pressed && !active.disabled) return;
  const previous = byId("author-preview-previous");
  const next = byId("author-preview-next");
  const other = pressed === previous ? next : previous;
  const target = [pressed, other, byId("close-author-preview")].find((button) => button && !button.disabled);
  if (target) target.focus({ preventScroll: true });
}

// Loads one page; a failure of a later page leaves the page on screen (`raise` reports it).
// `pressed` is the step button that asked for it.
async function loadAuthorPreviewPage(index, raise = false, pressed = null) {
  const session = authorPreviewSession;
  if (!session || authorPreviewPageLoading) return;
  authorPreviewPageLoading = true;
  byId("author-preview-previous").disabled = true;
  byId("author-preview-next").disabled = true;
  const number = index + 1;
  const status = byId("author-preview-status");
  status.textContent = `Loading page ${number} of ${session.pageCount}…`;
  try {
    const parts = [];
    let offset = 0;
    for (;;) {
      const chunk =
        (await RudedUI.invoke("load_author_preview_page_chunk", { renderId: session.renderId, pageIndex: index, offset })) ||
        {};
      parts.push(chunk.dataBase64 === undefined || chunk.dataBase64 === null ? "" : String(chunk.dataBase64));
      if (authorPreviewSession !== session || chunk.complete === true) break;
      const next = Number(chunk.nextOffset);
      if (!(next > offset)) throw new Error("Author page chunk offset is invalid.");
      offset = next;
    }
    if (authorPreviewSession !== session) return;
    // The Base64 is decoded by the page's worker, off the page's thread.
    const page = await imageFromChunks(parts, session.mediaType);
    if (authorPreviewSession !== session) return;
    clearAuthorPreview();
    authorPreviewUrl = URL.createObjectURL(page);
    const image = byId("author-preview-image");
    image.src = authorPreviewUrl;
    image.alt = `${session.title}, page ${number}`;
    status.textContent = previewStatus(session, number);
    session.pageIndex = index;
  } catch (error) {
    if (raise) throw error;
    // The page on screen stays; the status line names it again, the toast says what failed.
    RudedUI.toast(String(error), true);
    if (authorPreviewSession === session) status.textContent = previewStatus(session, session.pageIndex + 1);
  } finally {
    authorPreviewPageLoading = false;
    if (authorPreviewSession === session) {
      setPreviewButtons(session);
      if (pressed) refocusPreviewStep(pressed);
    }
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

function previewStep(step, button) {
  const session = authorPreviewSession;
  if (authorPreviewPageLoading || !session) return;
  const target = session.pageIndex + step;
  if (target < 0 || target >= Number(session.pageCount)) return;
  loadAuthorPreviewPage(target, false, button);
}

bind("close-author-preview", "click", () => closeAuthorPreview());
bind("author-preview-panel", "cancel", (event) => {
  event.preventDefault();
  closeAuthorPreview();
});
bind("author-preview-previous", "click", (event) => previewStep(-1, event.currentTarget));
bind("author-preview-next", "click", (event) => previewStep(1, event.currentTarget));
