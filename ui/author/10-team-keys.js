// Team keys in the settings sheet: the delegations of this publisher, creating one and
// revoking one.
//
// Offers: refreshDelegations.

function formatDateTime(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleString();
}

function formatDate(seconds) {
  return new Date(Number(seconds) * 1000).toLocaleDateString();
}

function delegationItem(delegation) {
  const item = document.createElement("article");
  item.className = "delegation-item";
  if (delegation.revoked === true) item.classList.add("revoked");
  const details = document.createElement("div");
  const key = document.createElement("b");
  key.textContent = String(delegation.delegatePublicKey ?? "");
  const line = document.createElement("span");
  const capabilities = Array.isArray(delegation.capabilities) ? delegation.capabilities.join(", ") : "";
  line.textContent = `${capabilities} · expires ${formatDate(delegation.expiresAt)} · ${String(delegation.objectHash ?? "")}`;
  details.append(key, line);
  item.append(details);
  if (delegation.revoked !== true) {
    const revoke = document.createElement("button");
    revoke.type = "button";
    revoke.className = "secondary";
    revoke.textContent = "Revoke";
    revoke.addEventListener("click", () => revokeDelegation(delegation.objectHash, revoke));
    item.append(revoke);
  }
  return item;
}

async function refreshDelegations() {
  if (!RudedUI.invoke) return;
  const list = byId("delegation-list");
  try {
    const delegations = await RudedUI.invoke("list_delegations");
    if (!Array.isArray(delegations) || delegations.length === 0) {
      list.replaceChildren(listMessage("No delegated keys on this device."));
      return;
    }
    list.replaceChildren(...delegations.map((delegation) => delegationItem(delegation || {})));
  } catch (error) {
    list.replaceChildren(listMessage(String(error)));
  }
}

async function createDelegation() {
  const button = byId("create-delegation");
  const output = byId("delegation-output");
  const capabilities = Array.from(document.querySelectorAll('input[name="delegation-capability"]'))
    .filter((box) => box.checked)
    .map((box) => box.value);
  RudedUI.busy(button, true, "Signing delegation…");
  try {
    const delegation = await RudedUI.invoke("create_delegation", {
      delegatePublicKey: byId("delegate-public-key").value,
      capabilities,
      validDays: Number(byId("delegation-valid-days").value),
    });
    RudedUI.show(output, `Delegation ${delegation.objectHash}\nExpires ${formatDateTime(delegation.expiresAt)}`);
    await refreshDelegations();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  } finally {
    RudedUI.busy(button, false);
  }
}

async function revokeDelegation(objectHash, button) {
  const output = byId("delegation-output");
  RudedUI.busy(button, true, "Revoking…");
  try {
    await RudedUI.invoke("revoke_delegation", { delegationHash: objectHash, reason: byId("revocation-reason").value });
    RudedUI.show(output, `Revoked delegation ${objectHash}`);
    await refreshDelegations();
  } catch (error) {
    RudedUI.show(output, String(error), true);
  } finally {
    RudedUI.busy(button, false);
  }
}

bind("create-delegation", "click", createDelegation);
