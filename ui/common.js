// Shared page script: builds the one helper object `RudedUI` that every page script takes
// its helpers from — the command bridge, result messages and toasts, busy buttons, the
// clipboard, Base64, reading picked files, chunked native reads, exact amounts, the payment
// configuration and wallet display, and the status, data-seeding and update panels.
//
// The shell's bridge is looked up once, when this script runs: `window.__RUDED__.core.invoke`
// (command name, argument object → promise of the JSON result, rejected with the error
// sentence) and `window.__RUDED__.event.listen` (event name, handler → promise). Without it
// the page runs in its degraded mode and no command is called.
//
// Run as a Worker (the author page starts one on this script: the policy admits only the
// pages' own scripts), it is the page's worker and nothing else (see "The page's worker").
(function () {
  "use strict";

  const BASE64_TEXT_BLOCK_BYTES = 32768;

  if (typeof document === "undefined") {
    servePageWorker(self);
    return;
  }

  const bridge = window.__RUDED__;
  const invoke = bridge && bridge.core && typeof bridge.core.invoke === "function" ? bridge.core.invoke : undefined;
  const listen =
    invoke && bridge.event && typeof bridge.event.listen === "function" ? bridge.event.listen : undefined;
  const isAndroid = Boolean(invoke) && /\bandroid\b/i.test(String(navigator.userAgent || ""));

  const NATIVE_FILE_CHUNK_BYTES = 524288;
  const TOAST_LIFETIME_MS = 2800;
  const FILE_READ_PAUSES_MS = [50, 100];
  const DATA_PLANE_POLL_MS = 15000;
  const UPDATE_CHECK_MS = 3600000;
  // The dialog plugin's file-open command; reached only from an Android webview.
  const DIALOG_OPEN_COMMAND = "plugin:dialog|open";

  const CONFIGURED_BY_BUILD = "Configured by this build";
  const SEI_HISTORY_NOTE =
    "Native-SEI history currently includes direct transfers only; contract-internal payouts may not appear.";
  const PARTIAL_HISTORY_NOTE =
    "Recent transfer history may be incomplete because some network responses were unavailable.";
  const FALLBACK_PAYMENT_CONFIG = Object.freeze({
    environment: "unknown",
    networkLabel: "configured payment network",
    chainId: "",
    tokenAddress: "",
    tokenSymbol: "USDC",
    assetDecimals: 6,
    nativeSymbol: "network fees",
    rpcUrl: "",
    confirmations: "",
    legacyWalletNetworks: Object.freeze([]),
  });

  let activePaymentConfig = null;
  let toastTimer = null;
  const walletQrUrls = new Map();

  const byId = (id) => document.getElementById(id);
  const textOf = (value) => (value === undefined || value === null ? "" : String(value));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Typing into an input marks it, so that values pushed from the native configuration never
  // overwrite what the user entered. Only the inputs present now are watched.
  for (const input of document.querySelectorAll("input")) {
    input.addEventListener("input", () => input.setAttribute("data-user-edited", "true"));
  }

  // ---- Messages and buttons -------------------------------------------------------------

  // Refusals that leave the author stuck unless told what to do first: the next step follows
  // the command's own sentence wherever a failure is shown.
  const NEXT_STEPS = new Map([
    [
      "Stop the Author Onion Service before changing publisher state.",
      "Stop publisher sharing first (Stop sharing, at the top of the page), then try again.",
    ],
  ]);

  function withNextStep(message) {
    const step = NEXT_STEPS.get(String(message));
    return step ? `${message} ${step}` : message;
  }

  function show(output, message, error = false) {
    if (!output) return;
    output.textContent = error === true ? withNextStep(message) : message;
    output.classList.add("visible");
    output.classList.toggle("error", error === true);
  }

  function toast(message, error = false) {
    let element = document.querySelector("#toast, #app-toast");
    if (!element) {
      element = document.createElement("div");
      element.id = "toast";
      element.setAttribute("role", "status");
      element.setAttribute("aria-live", "polite");
      element.setAttribute("aria-atomic", "true");
      document.body.append(element);
    }
    clearTimeout(toastTimer);
    element.textContent = error === true ? withNextStep(message) : message;
    element.classList.toggle("error", error === true);
    element.classList.add("visible");
    toastTimer = setTimeout(() => {
      toastTimer = null;
      element.classList.remove("visible");
    }, TOAST_LIFETIME_MS);
  }

  async function copyText(value, message = "Copied.") {
    if (value === undefined || value === null || String(value) === "") throw new Error("Nothing to copy yet.");
    await navigator.clipboard.writeText(String(value));
    toast(message);
  }

  // The label to restore is stored while the button is busy. A second activation of a button
  // that is still busy (an automatic update check meeting a manual one) keeps the first stored
  // label, so the button never ends up showing a busy label at rest.
  function busy(button, active, label) {
    if (!button) return;
    if (active) {
      if (!button.hasAttribute("data-label")) button.setAttribute("data-label", button.textContent);
      button.disabled = true;
      button.textContent = label;
      return;
    }
    if (button.hasAttribute("data-label")) {
      button.textContent = button.getAttribute("data-label");
      button.removeAttribute("data-label");
    }
    button.disabled = false;
  }

  function scrollBehavior() {
    if (document.body && document.body.classList.contains("reduced-motion")) return "auto";
    if (typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches) {
      return "auto";
    }
    return "smooth";
  }

  // ---- Base64 ---------------------------------------------------------------------------

  function encodeBytesBase64(bytes) {
    const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
    // The engine's own encoder, where it has one, is an order of magnitude faster on a page
    // upload's 512 KiB chunks than building a byte string for btoa (the same padded text).
    if (typeof view.toBase64 === "function") return view.toBase64();
    let text = "";
    for (let start = 0; start < view.length; start += BASE64_TEXT_BLOCK_BYTES) {
      text += String.fromCharCode.apply(null, view.subarray(start, start + BASE64_TEXT_BLOCK_BYTES));
    }
    return btoa(text);
  }

  function decodeBase64(encoded) {
    if (typeof Uint8Array.fromBase64 === "function") return Uint8Array.fromBase64(encoded);
    const text = atob(encoded);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i += 1) bytes[i] = text.charCodeAt(i);
    return bytes;
  }

  // ---- The page's worker --------------------------------------------------------------------

  // The work a page hands off its own thread, one request at a time as they come:
  //   { id, parts, type, width, height }       → { id, blob }: an image from its Base64 chunks,
  //     as it is, or, when a width and height are given, a small JPEG that covers that box (the
  //     image is decoded once, drawn at that size on white and released);
  // and { id, error } for a request that failed.
  function servePageWorker(scope) {
    scope.onmessage = async (event) => {
      const { id, parts, type, width, height } = event.data || {};
      try {
        const image = new Blob(parts.map((part) => decodeBase64(part)), { type });
        scope.postMessage({ id, blob: width > 0 && height > 0 ? await thumbnailOf(image, width, height) : image });
      } catch (error) {
        scope.postMessage({ id, error: String(error && error.message ? error.message : error) });
      }
    };
  }

  async function thumbnailOf(image, width, height) {
    const full = await createImageBitmap(image);
    // Covering the box, as the list's thumbnails are drawn, and never larger than the page.
    const scale = Math.min(1, Math.max(width / full.width, height / full.height));
    const size = [Math.max(1, Math.round(full.width * scale)), Math.max(1, Math.round(full.height * scale))];
    let small;
    try {
      small = await createImageBitmap(full, { resizeWidth: size[0], resizeHeight: size[1], resizeQuality: "high" });
    } finally {
      full.close();
    }
    const canvas = new OffscreenCanvas(size[0], size[1]);
    const context = canvas.getContext("2d");
    context.fillStyle = "#fff";
    context.fillRect(0, 0, size[0], size[1]);
    context.drawImage(small, 0, 0);
    small.close();
    return canvas.convertToBlob({ type: "image/jpeg", quality: 0.9 });
  }

  // ---- Picked files ---------------------------------------------------------------------

  function readFileWithReader(file, label, dataUrl = false) {
    return new Promise((resolve, reject) => {
      const reader = new FileReader();
      reader.onload = () => resolve(reader.result);
      reader.onerror = () => reject(new Error(`Could not read ${label}.`));
      if (dataUrl) reader.readAsDataURL(file);
      else reader.readAsArrayBuffer(file);
    });
  }

  // Webviews differ in which file interfaces work for a picked file (and some return short
  // reads), so several readers are tried in turn and the whole list is retried twice.
  async function readFileBytes(file, label) {
    const name = label === undefined ? (file && file.name) || "file" : label;
    const readers = [];
    if (file && typeof file.arrayBuffer === "function") readers.push(() => file.arrayBuffer());
    readers.push(() => new Response(file).arrayBuffer());
    readers.push(async () => {
      const address = URL.createObjectURL(file);
      let response;
      try {
        response = await fetch(address);
      } finally {
        URL.revokeObjectURL(address);
      }
      if (!response.ok) throw new Error(`HTTP ${response.status}`);
      return response.arrayBuffer();
    });
    readers.push(() => readFileWithReader(file, name));
    readers.push(async () => {
      const text = String(await readFileWithReader(file, name, true));
      const comma = text.indexOf(",");
      if (comma < 0) throw new Error(`Could not encode ${name}.`);
      return decodeBase64(text.slice(comma + 1));
    });
    for (let pass = 0; pass < 3; pass += 1) {
      for (const read of readers) {
        try {
          const result = await read();
          const bytes = result instanceof Uint8Array ? result : new Uint8Array(result);
          if (bytes.length === file.size) return bytes;
        } catch {
          // A single reader's failure is expected on some webviews; the next one is tried.
        }
      }
      if (pass < FILE_READ_PAUSES_MS.length) await sleep(FILE_READ_PAUSES_MS[pass]);
    }
    throw new Error(`Could not read ${name}.`);
  }

  async function readFileBase64(file, label) {
    return encodeBytesBase64(await readFileBytes(file, label));
  }

  // ---- Native picker and native reads (Android webviews only) ---------------------------

  async function pickNativeFiles(options) {
    if (!invoke || !isAndroid) throw new Error("Native file picking is unavailable.");
    let answer;
    try {
      answer = await invoke(DIALOG_OPEN_COMMAND, { options });
    } catch (error) {
      if (/cancel/i.test(String(error))) return [];
      throw error;
    }
    if (Array.isArray(answer)) return answer.filter((path) => typeof path === "string" && path !== "");
    if (typeof answer === "string" && answer !== "") return [answer];
    return [];
  }

  async function readNativeFileChunks(path, size, onChunk) {
    if (!invoke || !isAndroid) throw new Error("Native file reading is unavailable.");
    const expectedSize = Number(size);
    if (!Number.isSafeInteger(expectedSize) || expectedSize <= 0) {
      throw new Error("The selected file has invalid metadata.");
    }
    const readToken = await invoke("begin_native_file_read", { path, expectedSize });
    try {
      let offset = 0;
      while (offset < expectedSize) {
        const chunk = (await invoke("read_native_file_chunk", { readToken, offset })) || {};
        const bytes = decodeBase64(chunk.dataBase64 === undefined || chunk.dataBase64 === null ? "" : chunk.dataBase64);
        const nextOffset = Number(chunk.nextOffset);
        const valid =
          bytes.length >= 1 &&
          bytes.length <= NATIVE_FILE_CHUNK_BYTES &&
          Number.isSafeInteger(nextOffset) &&
          nextOffset === offset + bytes.length &&
          nextOffset <= expectedSize &&
          typeof chunk.complete === "boolean" &&
          chunk.complete === (nextOffset === expectedSize);
        if (!valid) throw new Error("The selected file returned an invalid chunk.");
        await onChunk(bytes, offset, expectedSize);
        offset = nextOffset;
      }
    } finally {
      try {
        await invoke("discard_native_file_read", { readToken });
      } catch {
        // The read table drops the token with the read anyway; nothing to report.
      }
    }
  }

  async function statNativeFile(path) {
    if (!invoke || !isAndroid) throw new Error("Native file metadata is unavailable.");
    const size = await invoke("stat_native_file", { path });
    if (!Number.isSafeInteger(size) || size < 0) throw new Error("The selected file has invalid metadata.");
    return size;
  }

  function nativeFileName(path) {
    let text = textOf(path);
    const cut = text.search(/[?#]/);
    if (cut >= 0) text = text.slice(0, cut);
    let decoded;
    try {
      decoded = decodeURIComponent(text);
    } catch {
      return "selected file";
    }
    const name = decoded.slice(decoded.lastIndexOf("/") + 1);
    return name === "" ? "selected file" : name;
  }

  // ---- Amounts --------------------------------------------------------------------------

  function decimalInteger(text) {
    if (/^[0-9]+$/.test(text)) return BigInt(text);
    BigInt(text); // the engine's own conversion error for most malformed text
    throw new SyntaxError(`Cannot convert ${text} to a BigInt`);
  }

  function decimalUnits(value, decimals) {
    const text = textOf(value);
    const amount = text === "" ? 0n : decimalInteger(text);
    const places = Number(decimals);
    const base = 10n ** BigInt(places);
    const whole = amount / base;
    const fraction = places > 0 ? (amount % base).toString().padStart(places, "0").replace(/0+$/, "") : "";
    return fraction === "" ? whole.toString() : `${whole}.${fraction}`;
  }

  function formatUnits(value, decimals, symbol) {
    return `${decimalUnits(value, decimals)} ${symbol}`;
  }

  function parseUnits(value, decimals, symbol) {
    const places = Number(decimals);
    const text = textOf(value).trim();
    const pattern = places === 0 ? /^([0-9]+)$/ : new RegExp(`^([0-9]+)(?:\\.([0-9]{0,${places}}))?$`);
    const match = pattern.exec(text);
    if (!match) throw new Error(`Enter a ${symbol} amount with no more than ${decimals} decimal places.`);
    const fraction = (match[2] || "").padEnd(places, "0");
    const amount = BigInt(match[1]) * 10n ** BigInt(places) + (places > 0 ? BigInt(fraction) : 0n);
    if (amount === 0n) throw new Error(`Enter a ${symbol} amount above zero.`);
    return amount.toString();
  }

  // ---- Payment configuration and wallet display -----------------------------------------

  function paymentConfig() {
    return activePaymentConfig || FALLBACK_PAYMENT_CONFIG;
  }

  function paymentRail(config = paymentConfig()) {
    return textOf(config && config.tokenAddress).toUpperCase() === "SEI" ? "sei-native" : "evm-erc20";
  }

  function paymentDecimals(config = paymentConfig()) {
    const decimals = Number(config ? config.assetDecimals : undefined);
    return Number.isInteger(decimals) && decimals >= 0 && decimals <= 36 ? decimals : 6;
  }

  function smallestUnit(decimals) {
    return decimals > 0 ? `0.${"0".repeat(decimals - 1)}1` : "1";
  }

  const symbolOf = (config) => textOf(config && config.tokenSymbol) || "USDC";
  const assetLabel = (config) => (paymentRail(config) === "sei-native" ? "Asset" : "Token contract");
  const assetCopyLabel = (config) => (paymentRail(config) === "sei-native" ? "Copy asset" : "Copy token contract");

  function walletNetworkOptions(config) {
    const legacy = config && Array.isArray(config.legacyWalletNetworks) ? config.legacyWalletNetworks : [];
    return [
      { id: "active", active: true, network: config },
      ...legacy.map((network) => ({ id: textOf(network && network.id), active: false, network })),
    ];
  }

  function walletConfig(role, config = paymentConfig()) {
    const picker = byId(`${role}-wallet-network`);
    const chosen = (picker && picker.value) || "active";
    const options = walletNetworkOptions(config);
    return (options.find((option) => option.id === chosen) || options[0]).network;
  }

  function fillText(scope, selector, text) {
    for (const element of scope.querySelectorAll(selector)) element.textContent = text;
  }

  function fillAmountInputs(scope, selector, decimals) {
    const unit = smallestUnit(decimals);
    for (const input of scope.querySelectorAll(selector)) {
      input.setAttribute("min", unit);
      input.setAttribute("step", unit);
    }
  }

  function updateWalletNetworkDetails(role, config) {
    const scope = byId(`${role}-wallet-center`);
    if (!scope) return;
    fillText(scope, "[data-wallet-token-symbol]", symbolOf(config));
    fillText(scope, "[data-wallet-asset-label]", assetLabel(config));
    fillText(scope, "[data-wallet-asset-copy]", assetCopyLabel(config));
    fillText(scope, "[data-wallet-asset-value]", textOf(config && config.tokenAddress) || CONFIGURED_BY_BUILD);
    fillText(scope, "[data-wallet-chain-id]", textOf(config && config.chainId) || CONFIGURED_BY_BUILD);
    fillAmountInputs(scope, "input[data-wallet-amount]", paymentDecimals(config));
  }

  function applyWalletNetwork(role, activeConfig = paymentConfig()) {
    const picker = byId(`${role}-wallet-network`);
    if (!picker) return;
    const remembered = picker.value || "active";
    const options = walletNetworkOptions(activeConfig);
    picker.replaceChildren(
      ...options.map((option) => {
        const element = document.createElement("option");
        element.value = option.id;
        const label = textOf(option.network && option.network.networkLabel);
        element.textContent = option.active
          ? `${label} · current`
          : `${label} · legacy ${textOf(option.network && option.network.tokenSymbol)}`;
        return element;
      })
    );
    const chosenId = options.some((option) => option.id === remembered) ? remembered : "active";
    picker.value = chosenId;
    const chosen = options.find((option) => option.id === chosenId);
    const changed = picker.getAttribute("data-applied-value") !== chosenId;
    if (role === "reader") {
      const rpc = byId("reader-wallet-rpc-url");
      if (rpc) {
        if (changed || !rpc.hasAttribute("data-user-edited")) rpc.value = textOf(chosen.network && chosen.network.rpcUrl);
        if (changed) rpc.removeAttribute("data-user-edited");
        rpc.readOnly = !chosen.active;
      }
    }
    updateWalletNetworkDetails(role, chosen.network);
    picker.setAttribute("data-applied-value", picker.value);
  }

  function applyPaymentConfig(config) {
    if (!config) return;
    activePaymentConfig = config;
    const fields = [
      ["payment-rpc-url", "rpcUrl"],
      ["payment-chain-id", "chainId"],
      ["payment-token-address", "tokenAddress"],
      ["payment-confirmations", "confirmations"],
      ["reader-wallet-rpc-url", "rpcUrl"],
    ];
    for (const [id, key] of fields) {
      const input = byId(id);
      if (input && !input.hasAttribute("data-user-edited")) input.value = textOf(config[key]);
    }
    const texts = [
      ["reader-wallet-chain-id", "chainId"],
      ["reader-wallet-token-address", "tokenAddress"],
      ["author-wallet-token-address", "tokenAddress"],
    ];
    for (const [id, key] of texts) {
      const element = byId(id);
      if (element) element.textContent = textOf(config[key]) || CONFIGURED_BY_BUILD;
    }
    const railSelect = byId("author-payment-rail");
    if (railSelect) {
      const rail = paymentRail(config);
      for (const option of railSelect.options) {
        if (option.value === rail) option.textContent = `Paid · ${symbolOf(config)}`;
      }
    }
    fillText(document, "[data-payment-asset-label]", assetLabel(config));
    fillText(document, "[data-payment-asset-copy]", assetCopyLabel(config));
    fillText(document, "[data-payment-network-label]", textOf(config.networkLabel) || "payment network");
    fillText(document, "[data-payment-token-symbol]", symbolOf(config));
    fillAmountInputs(document, "input[data-payment-amount]", paymentDecimals(config));
    applyWalletNetwork("author", config);
    applyWalletNetwork("reader", config);
  }

  async function renderWalletOverview(role, overview, config = paymentConfig(), preserveHistory = false) {
    updateWalletNetworkDetails(role, config);
    const wallet = (overview && overview.wallet) || {};
    byId(`${role}-wallet-balance`).textContent = formatUnits(
      wallet.tokenBalanceMinor,
      paymentDecimals(config),
      symbolOf(config)
    );
    const feeSymbol = textOf(config && config.nativeSymbol) || "ETH";
    byId(`${role}-wallet-gas`).textContent =
      `${formatUnits(wallet.nativeBalanceWei, 18, feeSymbol)} available for network fees`;
    byId(`${role}-wallet-address`).textContent = textOf(wallet.address);
    const copyAddress = byId(`copy-${role}-wallet-address`);
    if (copyAddress) copyAddress.disabled = false;
    const copyToken = byId(`copy-${role}-wallet-token`);
    if (copyToken) copyToken.disabled = textOf(config && config.tokenAddress) === "";
    const image = byId(`${role}-wallet-qr`);
    if (!image) throw new TypeError(`#${role}-wallet-qr is missing`);
    const png = await invoke("generate_wallet_receive_qr", { address: wallet.address });
    const previous = walletQrUrls.get(role);
    if (previous) URL.revokeObjectURL(previous);
    const address = URL.createObjectURL(new Blob([new Uint8Array(png)], { type: "image/png" }));
    walletQrUrls.set(role, address);
    image.src = address;
    image.hidden = false;
    if (!preserveHistory) renderWalletHistory(role, overview && overview.transfers, config, false, false);
  }

  function historyMessage(text) {
    const line = document.createElement("div");
    line.className = "empty-catalog";
    line.textContent = text;
    return line;
  }

  function historyEntry(transfer, decimals, symbol) {
    const direction = textOf(transfer.direction);
    const amount = `${direction === "outgoing" ? "\u2212" : "+"}${formatUnits(transfer.amountMinor, decimals, symbol)}`;
    const article = document.createElement("article");
    article.className = "wallet-history-item";
    if (direction === "incoming" || direction === "outgoing") article.classList.add(direction);
    const word = document.createElement("b");
    word.textContent = direction;
    const detail = document.createElement("div");
    const hash = document.createElement("code");
    hash.textContent = textOf(transfer.transactionHash);
    const line = document.createElement("span");
    const confirmations = textOf(transfer.confirmations);
    line.textContent = `Block ${textOf(transfer.blockNumber)} · ${confirmations} confirmation${
      confirmations === "1" ? "" : "s"
    } · ${textOf(transfer.counterparty)}`;
    detail.append(hash, line);
    const strong = document.createElement("strong");
    strong.textContent = amount;
    article.append(word, detail, strong);
    return article;
  }

  function renderWalletHistory(role, transfers, config = paymentConfig(), loading = false, partial = false) {
    const list = byId(`${role}-wallet-history`);
    if (!list) return;
    const symbol = symbolOf(config);
    const seiNote = paymentRail(config) === "sei-native" ? SEI_HISTORY_NOTE : "";
    if (loading) {
      list.replaceChildren(historyMessage(`Loading ${symbol} transfer history…`));
      return;
    }
    const items = Array.isArray(transfers) ? transfers : [];
    if (items.length === 0) {
      let text = partial
        ? `Transfer history is partial; no ${symbol} transfers were found in the checked blocks.`
        : `No ${symbol} transfers found in the checked blocks.`;
      if (seiNote) text += ` ${seiNote}`;
      list.replaceChildren(historyMessage(text));
      return;
    }
    const decimals = paymentDecimals(config);
    const entries = items.map((transfer) => historyEntry(transfer || {}, decimals, symbol));
    const notes = [];
    if (seiNote) notes.push(historyMessage(seiNote));
    if (partial) notes.push(historyMessage(PARTIAL_HISTORY_NOTE));
    list.replaceChildren(...notes, ...entries);
  }

  function renderWalletHistoryMessage(role, message) {
    const list = byId(`${role}-wallet-history`);
    if (list) list.replaceChildren(historyMessage(message));
  }

  // ---- Status, data-seeding and update panels -------------------------------------------

  async function refreshStatus(role) {
    const line = byId("device-state");
    if (!invoke) {
      if (line) line.textContent = role === "author" ? "Open inside Ruded Author" : "Open inside Ruded Reader";
      return undefined;
    }
    let status;
    try {
      status = await invoke("app_status");
    } catch (error) {
      if (line) line.textContent = String(error);
      return null;
    }
    const record = status || {};
    applyPaymentConfig(record.paymentConfig);
    if (line) {
      if (role === "author") line.textContent = record.publisherExists === true ? "Publisher vault ready" : "Device ready";
      else line.textContent = "Reader ready";
    }
    const facts = [
      ["protocol-version", `V${textOf(record.protocolVersion)} · canonical CBOR`],
      ["tor-status", record.torEnabled === true ? "Included in this build" : "Development build without Tor"],
      ["author-service-status", textOf(record.authorOnion) || "Stopped"],
      [
        "author-request-counts",
        `${textOf(record.authorRendezvousRequests)} rendezvous · ${textOf(record.authorStreamRequests)} streams`,
      ],
      ["author-last-error", textOf(record.authorLastError) || "None"],
      ["data-directory", textOf(record.dataDirectory)],
    ];
    for (const [id, text] of facts) {
      const element = byId(id);
      if (element) element.textContent = text;
    }
    return status;
  }

  function initDataPlaneControls(role) {
    const statusText = byId(`${role}-data-plane-status`);
    const endpoint = byId(`${role}-data-plane-endpoint`);
    const warning = byId(`${role}-data-plane-warning`);
    const start = byId(`start-${role}-data-plane`);
    const stop = byId(`stop-${role}-data-plane`);
    const output = byId(`${role}-data-plane-output`);

    function render(record) {
      if (!statusText || !endpoint || !start || !stop) return;
      const enabled = record.enabled === true;
      const running = enabled && record.running === true;
      const warnings = [];
      if (running && textOf(record.lastAnnouncementError) !== "") {
        warnings.push(`Provider announcements unavailable: ${record.lastAnnouncementError}`);
      }
      if (running && textOf(record.lastRegistrationError) !== "") {
        warnings.push(`Content registration unavailable: ${record.lastRegistrationError}`);
      }
      if (warning) {
        warning.textContent = warnings.join(" ");
        warning.hidden = warnings.length === 0;
      }
      statusText.textContent = !enabled ? "Not included in this build" : running ? "Running" : "Stopped";
      endpoint.textContent = running && textOf(record.endpointId) !== "" ? record.endpointId : "Not advertised";
      start.disabled = !enabled || running;
      stop.disabled = !running;
    }

    async function refresh() {
      if (!invoke) {
        render({ enabled: false, running: false });
        return null;
      }
      try {
        const status = await invoke("data_plane_status");
        render(status || {});
        return status;
      } catch (error) {
        render({ enabled: true, running: false });
        show(output, `Data-plane status unavailable: ${String(error)}`, true);
        return null;
      }
    }

    if (!invoke) {
      render({ enabled: false, running: false });
      return { refresh };
    }

    if (start) {
      start.addEventListener("click", async () => {
        busy(start, true, "Starting…");
        try {
          render((await invoke("start_data_plane")) || {});
          show(output, "Optional encrypted-content sharing is running for this session.");
        } catch (error) {
          show(output, `${String(error)} Data-plane sharing remains unchanged.`, true);
        } finally {
          busy(start, false);
          refresh();
        }
      });
    }
    if (stop) {
      stop.addEventListener("click", async () => {
        busy(stop, true, "Stopping…");
        try {
          const result = (await invoke("stop_data_plane")) || {};
          if (textOf(result.warning) !== "") show(output, result.warning, true);
          else show(output, "Optional encrypted-content sharing stopped.");
        } catch (error) {
          show(output, `${String(error)} Data-plane sharing remains unchanged.`, true);
        } finally {
          busy(stop, false);
          refresh();
        }
      });
    }
    setInterval(() => {
      if (document.visibilityState !== "hidden") refresh();
    }, DATA_PLANE_POLL_MS);
    return { refresh };
  }

  async function initUpdater() {
    if (!invoke) return;
    const center = byId("update-center");
    const title = byId("update-title");
    const message = byId("update-message");
    const progress = byId("update-progress");
    const checkButton = byId("check-update");
    const install = byId("install-update");
    const skip = byId("skip-update");
    let offered = null;
    let downloaded = false;

    const setTitle = (text) => {
      if (title) title.textContent = text;
    };
    const setMessage = (text) => {
      if (message) message.textContent = text;
    };
    const openCenter = () => {
      if (center) center.open = true;
    };

    if (listen) {
      const onProgress = (event) => {
        const payload = (event && event.payload) || {};
        const total = Math.max(Number(payload.total) || 0, 1);
        const done = Number(payload.downloaded) || 0;
        if (progress) {
          progress.hidden = false;
          progress.max = total;
          progress.value = done;
        }
        setMessage(
          payload.stage === "verified"
            ? "Download complete. The package passed signed integrity verification."
            : `Downloading verified package… ${Math.floor((done * 100) / total)}%`
        );
      };
      try {
        Promise.resolve(listen("ruded://update-progress", onProgress)).catch(() => {});
      } catch {
        // Without progress events the centre still works; only the bar stays hidden.
      }
    }

    function render(answer) {
      const record = answer || {};
      offered = record.available || null;
      downloaded = Boolean(offered && offered.downloaded === true);
      if (progress) progress.hidden = true;
      if (install) install.hidden = !offered;
      if (skip) skip.hidden = !offered;
      if (typeof record.managedBy === "string" && record.managedBy !== "") {
        if (checkButton) checkButton.hidden = true;
        setTitle(`Updates managed by ${record.managedBy}`);
        setMessage(`This installation receives updates through ${record.managedBy}.`);
        return;
      }
      // A build without a release key checks for nothing; the answer says why.
      if (typeof record.unavailable === "string" && record.unavailable !== "") {
        if (checkButton) checkButton.hidden = true;
        setTitle("Update checks are off");
        setMessage(record.unavailable);
        return;
      }
      if (!offered) {
        setTitle(`Ruded ${textOf(record.currentVersion)} is up to date`);
        setMessage(
          record.nextCheckAt === undefined || record.nextCheckAt === null
            ? "Signed updates are checked every 24 hours."
            : `Signed updates are checked every 24 hours. Next automatic check ${new Date(
                Number(record.nextCheckAt) * 1000
              ).toLocaleString()}.`
        );
        return;
      }
      openCenter();
      // The last install of this downloaded package failed or was cut short: say so, and
      // offer it again.
      if (typeof record.installFailure === "string" && record.installFailure !== "") {
        setTitle(`Ruded ${textOf(offered.version)} was not installed`);
        setMessage(`${record.installFailure} The current app remains unchanged; retry when ready.`);
      } else {
        setTitle(`Ruded ${textOf(offered.version)} is available`);
        setMessage(
          `${textOf(offered.releaseNotes)} Published ${new Date(Number(offered.publishedAt) * 1000).toLocaleDateString()}.`
        );
      }
      if (install) {
        install.textContent = downloaded
          ? "Install update"
          : offered.skipped === true
            ? "Update skipped version"
            : "Download update";
      }
    }

    async function check(manual) {
      busy(checkButton, true, "Checking signature…");
      try {
        render(await invoke("check_for_update", { manual }));
      } catch (error) {
        openCenter();
        setTitle("Update check could not finish");
        setMessage(`${String(error)} Nothing was installed. You can retry now.`);
      } finally {
        busy(checkButton, false);
      }
    }

    if (checkButton) checkButton.addEventListener("click", () => check(true));
    if (install) {
      install.addEventListener("click", async () => {
        const installing = downloaded;
        busy(install, true, installing ? "Opening installer…" : "Downloading…");
        try {
          if (!installing) {
            await invoke("download_update");
            downloaded = true;
          } else {
            const result = (await invoke("apply_update")) || {};
            setMessage(textOf(result.message));
          }
        } catch (error) {
          openCenter();
          setMessage(`${String(error)} The current app remains unchanged; retry when ready.`);
        } finally {
          busy(install, false);
          if (downloaded) install.textContent = "Install update";
        }
      });
    }
    if (skip) {
      skip.addEventListener("click", async () => {
        if (!offered) return;
        const version = offered.version;
        try {
          await invoke("skip_update", { version });
          setTitle(`Version ${textOf(version)} skipped`);
          setMessage("A newer version will still appear automatically. Use Check now to reconsider this version.");
          offered = null;
          if (install) install.hidden = true;
          skip.hidden = true;
        } catch (error) {
          setMessage(`${String(error)} You can retry.`);
        }
      });
    }

    await check(false);
    setInterval(() => check(false), UPDATE_CHECK_MS);
  }

  window.RudedUI = {
    applyPaymentConfig,
    applyWalletNetwork,
    busy,
    copyText,
    decodeBase64,
    decimalUnits,
    encodeBytesBase64,
    formatUnits,
    initDataPlaneControls,
    initUpdater,
    invoke,
    isAndroid,
    nativeFileName,
    parseUnits,
    paymentConfig,
    paymentDecimals,
    paymentRail,
    pickNativeFiles,
    readFileBase64,
    readFileBytes,
    readNativeFileChunks,
    refreshStatus,
    renderWalletHistory,
    renderWalletHistoryMessage,
    renderWalletOverview,
    scrollBehavior,
    show,
    statNativeFile,
    toast,
    walletConfig,
  };
})();
