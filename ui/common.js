// Minimal page script: reports whether the command bridge is present.
(function () {
  "use strict";
  const bridge = window.__RUDED__;
  const state = document.getElementById("bridge-state");
  if (!bridge || typeof bridge.invoke !== "function") {
    state.textContent = "Open inside Ruded Author";
    return;
  }
  bridge.invoke("v1_contract_info").then(
    (info) => { state.textContent = "Contract version " + info.version; },
    (error) => { state.textContent = String(error); });
})();
