// The gift sheet: its copy per locale, its states, and failures when opening and confirming.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle } = require("./support/page");
const { startedPage, attempt } = require("./support/author_page");

const STORY_ID = "c".repeat(64);
const CHAPTER_ID = "d".repeat(64);

test("gift copy: the locale chosen from the preferred language, the English plurals", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const locales = [["zh-TW", "zh-Hans"], ["zh-Hans-CN", "zh-Hans"], ["vi-VN", "vi"], ["ja-JP", "ja"], ["KO", "ko"], ["pt-BR", "en"], ["", "en"], [undefined, "en"]];
  for (const [language, expected] of locales) assert.equal(attempt(page, "giftLocale(window.__input)", language), expected, String(language));
  for (const locale of ["en", "vi", "zh-Hans", "ja", "ko"]) {
    assert.equal(page.run(`Object.keys(AUTHOR_GIFT_COPY[${JSON.stringify(locale)}]).length`), 21, locale);
  }
  const english = [
    ["confirm(1)", "Confirm 1 more gift"],
    ["confirm(5)", "Confirm 5 more gifts"],
    ["retry(1)", "Retry 1 more gift"],
    ["summary(1, 6)", "Confirm 1 more gift. Cumulative total: 6."],
    ["summary(5, 10)", "Confirm 5 more gifts. Cumulative total: 10."],
    ["confirmed(1)", "Gift commitment confirmed for a cumulative total of 1 Reader."],
    ["confirmed(20)", "Gift commitment confirmed for a cumulative total of 20 Readers."],
  ];
  for (const [call, expected] of english) assert.equal(page.run(`AUTHOR_GIFT_COPY.en.${call}`), expected);
  assert.equal(page.run(`AUTHOR_GIFT_COPY.ko.summary(5, 10)`), "5명 추가 확인. 누적 인원: 10명.");
});

test("gift sheet states: enabled totals, the paragraph, the confirm button and the notice", async (t) => {
  const page = await startedPage();
  t.after(page.close);
  const render = (state) => {
    page.window.__state = state;
    page.run("renderGiftChapter(window.__state)");
    const output = page.byId("gift-chapter-output");
    return {
      totals: Array.from(page.document.querySelectorAll('input[name="gift-total"]'), (input) =>
        `${input.value}${input.checked ? "*" : ""}${input.disabled ? "-" : ""}`).join(" "),
      copy: page.byId("gift-chapter-copy").textContent,
      button: `${page.byId("confirm-gift-chapter").textContent}${page.byId("confirm-gift-chapter").disabled ? "-" : ""}`,
      output: output.classList.contains("visible") ? `${output.textContent}${output.classList.contains("error") ? "!" : ""}` : "",
    };
  };
  const cases = [
    [{ selectedTotal: 5, confirmedTotal: 0, committedRecipients: 0, status: "ready" },
      { totals: "5* 10 20", copy: "Confirm 5 more gifts. Cumulative total: 5.", button: "Confirm 5 more gifts", output: "" }],
    [{ selectedTotal: 10, confirmedTotal: 5, committedRecipients: 5, status: "ready" },
      { totals: "5 10* 20", copy: "Confirm 5 more gifts. Cumulative total: 10.", button: "Confirm 5 more gifts", output: "" }],
    [{ selectedTotal: 5, confirmedTotal: 5, committedRecipients: 5, status: "ready" },
      { totals: "5* 10 20", copy: "Already confirmed. Choose a larger total to add more Readers.", button: "Already confirmed-", output: "" }],
    [{ selectedTotal: 10, confirmedTotal: 5, committedRecipients: 5, status: "pending" },
      { totals: "5- 10* 20-", copy: "Confirm 5 more gifts. Cumulative total: 10.", button: "Confirm 5 more gifts", output: "Gift update is still being saved." }],
    [{ selectedTotal: 20, confirmedTotal: 5, committedRecipients: 5, status: "retryable" },
      { totals: "5- 10- 20*", copy: "Confirm 15 more gifts. Cumulative total: 20.", button: "Retry 15 more gifts",
        output: "The previous gift update can be retried. Nothing was counted twice.!" }],
    [{ selectedTotal: 20, confirmedTotal: 20, committedRecipients: 20, status: "completed" },
      { totals: "5- 10- 20*", copy: "Already confirmed. Choose a larger total to add more Readers.", button: "Already confirmed-", output: "" }],
  ];
  for (const [state, expected] of cases) assert.deepEqual(render(state), expected, JSON.stringify(state));
  // Choosing the confirmed total of the second case.
  render({ selectedTotal: 10, confirmedTotal: 5, committedRecipients: 5, status: "ready" });
  page.$('input[name="gift-total"][value="5"]').click();
  assert.equal(page.byId("confirm-gift-chapter").disabled, true);
  assert.equal(page.byId("gift-chapter-copy").textContent, "Already confirmed. Choose a larger total to add more Readers.");
});

test("a gift sheet that fails to open from a chapter row says so in a toast; a confirmation that fails shows the fresh state", async (t) => {
  let state = null;
  const page = await startedPage({
    author_comic_summaries: () => [{ comicId: STORY_ID, title: "Northbound", summary: "", chapters: [{ chapterId: CHAPTER_ID, title: "A", rail: "free" }] }],
    author_gift_state: () => state,
    prepare_author_gift: () => {
      throw "The gift ledger is unavailable.";
    },
    confirm_author_gift: () => {
      state = { intentId: "i", selectedTotal: 5, confirmedTotal: 0, committedRecipients: 0, status: "retryable" };
      throw "The gift confirmation could not complete.";
    },
  });
  t.after(page.close);
  page.$("#author-story-list .story-row").click();
  await settle();
  const gift = page.$("#author-comic-chapter-list [data-gift-copy=entry]");
  gift.click();
  await until(() => page.byId("toast").textContent !== "", "the toast");
  assert.equal(page.byId("toast").textContent, "The gift ledger is unavailable.");
  assert.equal(page.byId("gift-chapter-sheet").hidden, true);
  assert.deepEqual([gift.textContent, gift.disabled], ["Gift chapter", false]);

  state = { intentId: "i", selectedTotal: 5, confirmedTotal: 0, committedRecipients: 0, status: "ready" };
  gift.click();
  await until(() => !page.byId("gift-chapter-sheet").hidden, "the sheet");
  page.byId("confirm-gift-chapter").click();
  await until(() => page.byId("gift-chapter-output").textContent === "The gift confirmation could not complete.", "the error");
  assert.deepEqual([page.byId("confirm-gift-chapter").textContent, page.byId("confirm-gift-chapter").disabled], ["Retry 5 more gifts", false]);
  page.byId("cancel-gift-chapter").click();
  assert.equal(page.byId("gift-chapter-sheet").hidden, true);
  assert.equal(page.run("activeGiftState"), null);
});
