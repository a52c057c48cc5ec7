// Team keys: creating, listing and revoking delegations.
"use strict";

const test = require("node:test");
const assert = require("node:assert/strict");
const { until, plain } = require("./support/page");
const { startedPage, DELEGATION } = require("./support/author_page");

test("team keys: create, list, revoke, and the native refusals shown as they stand", async (t) => {
  let rows = [];
  const page = await startedPage({
    list_delegations: () => rows,
    create_delegation: (args) => {
      if (args.capabilities.length === 0) throw "Choose at least one delegation capability.";
      if (!(args.validDays >= 1 && args.validDays <= 3650)) throw "Delegations must remain valid for 1 to 3650 days.";
      const row = { ...DELEGATION, delegatePublicKey: args.delegatePublicKey, capabilities: args.capabilities };
      rows = [...rows, row];
      return row;
    },
    revoke_delegation: ({ delegationHash, reason }) => {
      if (reason === "") throw "A revocation needs a reason.";
      rows = rows.map((row) => (row.objectHash === delegationHash ? { ...row, revoked: true } : row));
      return true;
    },
  });
  t.after(page.close);
  const list = page.byId("delegation-list");
  const output = page.byId("delegation-output");
  assert.equal(list.textContent, "No delegated keys on this device.");
  assert.equal(list.firstElementChild.className, "empty-catalog");

  const boxes = Array.from(page.document.querySelectorAll('input[name="delegation-capability"]'));
  assert.deepEqual(boxes.map((box) => [box.value, box.checked]), [
    ["signCatalog", true],
    ["signChapter", true],
    ["signOffer", false],
    ["issueAccess", false],
  ]);
  for (const box of boxes) box.checked = false;
  page.byId("delegate-public-key").value = "b".repeat(64);
  const create = page.byId("create-delegation");
  create.click();
  assert.equal(create.textContent, "Signing delegation…");
  await until(() => output.textContent === "Choose at least one delegation capability.");
  assert.ok(output.classList.contains("error"));
  assert.deepEqual(page.bridge.callsOf("create_delegation")[0].args.capabilities, []);
  assert.equal(create.textContent, "Create delegation");

  boxes[1].checked = true;
  boxes[2].checked = true;
  page.byId("delegation-valid-days").value = "";
  create.click();
  await until(() => output.textContent === "Delegations must remain valid for 1 to 3650 days.");
  assert.equal(page.bridge.callsOf("create_delegation")[1].args.validDays, 0);

  page.byId("delegation-valid-days").value = "3650";
  create.click();
  await until(() => output.textContent.startsWith("Delegation "));
  assert.ok(!output.classList.contains("error"));
  const [first, second] = output.textContent.split("\n");
  assert.equal(first, `Delegation ${DELEGATION.objectHash}`);
  assert.match(second, /^Expires .+/);
  assert.deepEqual(plain(page.bridge.callsOf("create_delegation")[2].args), {
    delegatePublicKey: "b".repeat(64),
    capabilities: ["signChapter", "signOffer"],
    validDays: 3650,
  });
  await until(() => list.querySelectorAll(".delegation-item").length === 1);
  const item = list.querySelector(".delegation-item");
  assert.equal(item.querySelector("b").textContent, "b".repeat(64));
  assert.match(item.querySelector("span").textContent, new RegExp(`^signChapter, signOffer · expires .+ · ${DELEGATION.objectHash}$`));

  const revoke = item.querySelector("button");
  assert.equal(revoke.textContent, "Revoke");
  revoke.click();
  assert.equal(revoke.textContent, "Revoking…");
  await until(() => output.textContent === "A revocation needs a reason.");
  assert.equal(revoke.textContent, "Revoke");
  page.byId("revocation-reason").value = "Left the studio";
  revoke.click();
  await until(() => output.textContent === `Revoked delegation ${DELEGATION.objectHash}`);
  assert.deepEqual(plain(page.bridge.callsOf("revoke_delegation").at(-1).args), {
    delegationHash: DELEGATION.objectHash,
    reason: "Left the studio",
  });
  await until(() => list.querySelector(".delegation-item.revoked"));
  assert.equal(list.querySelector(".delegation-item.revoked button"), null, "a revoked key has no Revoke button");

  page.bridge.handlers.list_delegations = () => {
    throw "delegations unreadable";
  };
  await page.run("refreshDelegations()");
  assert.equal(list.textContent, "delegations unreadable");

  // Outside text goes in as text.
  page.bridge.handlers.list_delegations = () => [{ ...DELEGATION, delegatePublicKey: "<img src=x>" }];
  await page.run("refreshDelegations()");
  assert.equal(list.querySelector("img"), null);
});
