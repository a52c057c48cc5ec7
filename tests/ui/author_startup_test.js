// The author page's start-up: the status read, the profile, the drafts and the chapter count,
// the dashboard, and a page opened outside the shell.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, settle, plain, assertNoPageErrors } = require("./support/page");
const { SEI, authorHandlers, authorPage, unlockedPage, startedPage, STATUS, DELEGATION } = require("./support/author_page");

const PROFILE = "ruded-author-profile-v1";

test("start-up stops at the status read when app_status fails, with its error in the device-state line", async (t) => {
  const page = await unlockedPage(
    authorHandlers({
      app_status: () => {
        throw "Command app_status not found";
      },
    })
  );
  t.after(page.close);
  await until(() => page.byId("device-state").textContent === "Command app_status not found");
  await settle();
  assert.equal(page.byId("author-dashboard").hidden, true);
  assert.equal(page.byId("author-publishing").hidden, true);
  assert.equal(page.state("publisherReady"), false);
  assert.ok(!page.bridge.names().includes("author_drafts"));
  assert.ok(!page.bridge.names().includes("author_chapter_count"));
  assert.ok(page.bridge.names().includes("check_for_update"), "the update centre started without waiting for onboarding");
  assert.equal(page.byId("publisher-display-name").value, "Your publisher");
  assertNoPageErrors(page);
});

test("start-up reads the profile and the status and opens the dashboard on the comics view", async (t) => {
  const page = await startedPage(
    {
      author_drafts: () => {
        throw "drafts unavailable";
      },
      list_delegations: () => [DELEGATION],
      author_comic_summaries: () => [{ comicId: "c".repeat(64), title: "Northbound", summary: "", chapters: [] }],
    },
    { storage: { [PROFILE]: JSON.stringify({ publisherName: "Ink Harbor", comicTitle: "Northbound", comicId: "c".repeat(64) }) } }
  );
  t.after(page.close);
  assert.equal(page.byId("publisher-display-name").value, "Ink Harbor");
  assert.equal(page.byId("comic-title").value, "Northbound");
  assert.equal(page.state("selectedComicId"), "c".repeat(64));
  assert.equal(page.state("publisherReady"), true);
  assert.equal(page.state("serviceShared"), false);
  assert.equal(page.state("chapterPublished"), false);
  assert.equal(page.byId("author-dashboard").hidden, false);
  assert.equal(page.byId("author-publishing").hidden, true);
  assert.equal(page.byId("open-author-settings").hidden, false);
  assert.equal(page.state("currentAuthorView"), "comics");
  assert.ok(page.$('[data-author-view="comics"]').classList.contains("active"));
  assert.ok(page.$('[data-author-nav="comics"]').classList.contains("active"));
  assert.equal(page.byId("device-state").textContent, "Publisher vault ready");
  assert.equal(page.byId("discovery-index-url").value, page.byId("discovery-index-url").defaultValue);
  assert.match(page.byId("discovery-index-url").value, /^https:\/\//);
  assert.equal(page.byId("discovery-tags").value, "");
  assert.equal(page.byId("payment-rpc-url").value, SEI.rpcUrl);
  assert.equal(page.byId("delegation-list").querySelectorAll(".delegation-item").length, 1);
  const names = page.bridge.names();
  assert.ok(names.indexOf("app_status") < names.indexOf("author_chapter_count"));
  assert.ok(names.includes("data_plane_status"), "the data-seeding status is read at the end of start-up");
  assertNoPageErrors(page);
});

test("a published chapter or a running session marks the publisher as published", async (t) => {
  const page = await startedPage({ author_chapter_count: () => 2 });
  assert.equal(page.state("authorChapterCount"), 2);
  assert.equal(page.state("chapterPublished"), true);
  assert.equal(page.byId("start-author-service").disabled, false);
  page.close();
  const sharing = { displayName: "Ink Harbor", payment: { rail: "free" }, discoveryInput: { indexUrl: "https://index.example/", tags: ["mystery", "short reads"] } };
  const running = await startedPage({ app_status: () => ({ ...STATUS, authorOnion: "abc.onion", sharing }) });
  t.after(running.close);
  assert.equal(running.state("serviceShared"), true);
  assert.equal(running.state("chapterPublished"), true);
  assert.equal(running.byId("stop-sharing").hidden, false);
  assert.equal(running.byId("start-author-service").textContent, "Update Discover listings");
  assert.equal(running.byId("discovery-index-url").value, "https://index.example/");
  assert.equal(running.byId("discovery-tags").value, "mystery, short reads");
  assert.equal(running.byId("publisher-display-name").value, "Ink Harbor");
});

test("a failed chapter count ends start-up with its error in error style", async (t) => {
  const page = await unlockedPage(
    authorHandlers({
      author_chapter_count: () => {
        throw "Command author_chapter_count not found";
      },
    })
  );
  t.after(page.close);
  const line = page.byId("device-state");
  await until(() => line.textContent === "Command author_chapter_count not found");
  assert.ok(line.classList.contains("error"));
  assert.equal(page.byId("author-dashboard").hidden, true);
});

test("an unparsable profile counts as empty", async (t) => {
  const page = await startedPage({}, { storage: { [PROFILE]: "{not json" } });
  t.after(page.close);
  assert.equal(page.byId("publisher-display-name").value, "Your publisher");
  assert.equal(page.byId("comic-title").value, "");
  assert.equal(page.state("selectedComicId"), "");
  assert.deepEqual(plain(page.run("loadAuthorProfile()")), {});
  page.window.localStorage.setItem(PROFILE, "[1,2]");
  assert.deepEqual(plain(page.run("loadAuthorProfile()")), {});
});

test("opened outside the shell the page stays at onboarding's welcome screen", async (t) => {
  const page = authorPage(null);
  t.after(page.close);
  await until(() => page.$("#vault-setup h1")?.textContent === "Make room for your stories.");
  await settle();
  assert.ok(page.document.body.classList.contains("vault-gated"));
  assert.equal(page.byId("author-data-plane-status").textContent, "Not included in this build");
  assert.equal(page.byId("update-title").textContent, "Checking signed releases");
  assert.equal(page.byId("author-dashboard").hidden, true);
  assertNoPageErrors(page);
});
