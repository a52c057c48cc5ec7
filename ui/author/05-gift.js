// The gift sheet: the chapter's gift commitment in five languages, choosing a larger
// cumulative total and confirming it, with publisher sharing stopped while the sheet is open;
// and the gift card that follows a publication.
//
// Offers: authorGiftCopy, openGiftChapter, hideGiftCard.

let activeGiftState = null;
let activeGiftChapterId = "";
let giftSheetReturnFocus = null;
let giftSharingResume = false;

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

// Beside the sheet's copy, in the same languages: the line that says why sharing stopped.
const AUTHOR_GIFT_SHARING_PAUSED = Object.freeze({
  en: "Publisher sharing is paused while this sheet is open and starts again when you close it.",
  vi: "Chia sẻ Publisher tạm dừng khi trang này đang mở và tiếp tục khi bạn đóng trang.",
  "zh-Hans": "此页面打开期间，Publisher 共享会暂停，关闭后自动恢复。",
  ja: "この画面を開いている間は Publisher の共有を一時停止し、閉じると再開します。",
  ko: "이 화면이 열려 있는 동안 Publisher 공유가 일시 중지되며, 닫으면 다시 시작됩니다.",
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
    const note = byId("gift-sharing-note");
    note.textContent = stopped ? AUTHOR_GIFT_SHARING_PAUSED[giftLocale(navigator.language)] : "";
    note.hidden = !stopped;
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

// A new chapter's share step shows nothing of the last publication.
function hideGiftCard() {
  byId("published-gift-card").hidden = true;
  hideOutput(byId("published-output"));
}

bind("published-gift-chapter", "click", (event) =>
  openGiftChapter(lastPublishedChapter && lastPublishedChapter.chapterId, event.currentTarget, byId("published-gift-output"))
);
for (const input of document.querySelectorAll('input[name="gift-total"]')) input.addEventListener("change", chooseGiftTotal);
bind("confirm-gift-chapter", "click", confirmGiftChapter);
bind("close-gift-chapter", "click", closeGiftChapter);
bind("cancel-gift-chapter", "click", closeGiftChapter);
