// Step 2's access choice and step 3's publish action: the rail and price controls as the
// build's payment configuration allows them, prices in minor units, the payment input sent
// with a publication and with publisher sharing, the price display of published chapters,
// and publishing the chapter.
//
// Offers: syncPaymentFields, minorUnitsToPrice, paymentDecimalsForChapter,
// paymentSymbolForChapter, paymentInput, comicServicePaymentInput, draftAccessTerms.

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
    // The sentence belongs to the share step, which the wizard shows next; step 3's output
    // keeps only this action's failures.
    hideOutput(output);
    RudedUI.show(byId("published-output"), publishedMessage(result.pageCount));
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

for (const card of document.querySelectorAll('input[name="author-payment-rail-choice"]')) {
  card.addEventListener("change", accessChoiceChanged);
}
bind("author-payment-rail", "change", () => {
  syncPaymentFields();
  queueAuthorDraftSave();
});
bind("publish-chapter", "click", publishChapter);
