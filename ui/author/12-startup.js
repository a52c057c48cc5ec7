// The page's start-up: onboarding first, then the profile, the application status, a running
// sharing session's settings, the drafts and the chapter count, the dashboard, and the first
// reads of the data-seeding status, the wallet, the sharing state and the delegations; and
// the update centre.
//
// Offers: none (it runs last).

const authorDataPlane = RudedUI.initDataPlaneControls("author");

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

initializeAuthor().catch((error) => RudedUI.show(byId("device-state"), String(error), true));
RudedUI.initUpdater().catch(() => {});
