// Publisher sharing: the status poll and its display in the top bar's indicator and the
// sharing panel, starting and stopping sharing, stopping and resuming it around a change of
// publisher state, and the share targets with their public links and QR codes.
//
// Offers: shareTargets and preferredShareTargetId (the story share reads and sets them),
// sharingSnapshot (read only: the wallet shows the session's wallet address),
// renderSharingStatus, refreshSharing, showShareTarget, stopSharingForMutation,
// resumeSharingAfterMutation.

const SHARING_POLL_MS = 3000;
// The transport line of a sharing whose last start of the onion service failed (the bootstrap
// deadline passed, or tor exited); it stays until a start succeeds.
const TOR_START_FAILED = "Tor connection failed; retrying in background";
const TOR_COULD_NOT_CONNECT = "Tor could not connect. Sharing keeps trying in the background; Technical details says why.";
// The platform's web opener; the packer writes the build's value in place of this text.
const PUBLIC_LINK_BASE = "@RUDED_PUBLIC_LINK_BASE@";

let sharingSnapshot = null;
let sharingTargetsKey = "";
let refreshingSharing = false;
let shareTargets = [];
let preferredShareTargetId = "";
let sharingResumeGeneration = 0;
let sharingResumePromise = null;

let publisherQrUrl = null;

function publicShareLink(appLink) {
  return `${PUBLIC_LINK_BASE}?target=${encodeURIComponent(appLink)}`;
}

function saveSharingProfile(fields) {
  try {
    storeAuthorProfile(fields);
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
  // A failed start shows at once, beside the waiting state: the state itself turns to
  // "attention" only after three failed self-checks, and a self-check needs a Tor that connects.
  const torFailed = record !== null && record.transport === TOR_START_FAILED;
  indicator.classList.toggle("tor-failed", torFailed);
  const failure = byId("sharing-failure");
  failure.textContent = torFailed ? TOR_COULD_NOT_CONNECT : "";
  failure.hidden = !torFailed;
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
    // The share step's start message counts the chapters shared (a publication adds one), and
    // its hint that the link may not be reachable yet goes once a self-check has reached it.
    const output = byId("author-service-output");
    const started = sharingStartMessageShown(output.textContent);
    if (started) {
      const message = sharingStartMessage(service.chapterCount, started.reached || record.state === "verified");
      if (message !== output.textContent) RudedUI.show(output, message);
    }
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

const SHARING_NOT_REACHED_HINT = " The link may not be reachable yet.";

function sharingStartMessage(sharedChapters, reached = false) {
  const count = Number(sharedChapters);
  return `Publisher link created for ${count} ${count === 1 ? "chapter" : "chapters"}. ` +
    `Connecting and updating Discover in the background.${reached ? "" : SHARING_NOT_REACHED_HINT}`;
}

// The start message on display, if it is one: whether its hint is gone already.
function sharingStartMessageShown(text) {
  const match = /^Publisher link created for (\d+) chapters?\. Connecting and updating Discover in the background\.( The link may not be reachable yet\.)?$/.exec(text);
  return match ? { reached: match[2] === undefined } : null;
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
    const message = wasShared
      ? "Discover settings saved. Listings are updating in the background; publisher sharing is still running."
      : sharingStartMessage(summary.chapterCount);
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

setInterval(() => refreshSharing(), SHARING_POLL_MS);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") refreshSharing();
});
window.addEventListener("pagehide", () => {
  if (publisherQrUrl) URL.revokeObjectURL(publisherQrUrl);
  publisherQrUrl = null;
});
