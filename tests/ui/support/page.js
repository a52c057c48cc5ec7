// Loads the pages of ui/ into jsdom the way the webview runs them: the markup, then a fake
// command bridge in place of the shell's, then the deferred scripts in order, each as a
// classic script of the page's realm (so the page-level state of a script is global, as in
// the webview).
"use strict";

const fs = require("node:fs");
const path = require("node:path");
const vm = require("node:vm");
const { JSDOM, VirtualConsole } = require("jsdom");

const UI_DIR = path.resolve(__dirname, "../../../ui");

// Page timers (polls, the update check) keep the process alive; whatever a failed test left
// open is closed when the file's tests end.
const openPages = new Set();
require("node:test").after(() => {
  for (const page of openPages) page.close();
});

function readUi(name) {
  return fs.readFileSync(path.join(UI_DIR, name), "utf8");
}

const AUTHOR_SCRIPTS = ["common.js", "onboarding.js", "author.js"];

// A script as the packer serves it: a folder of ui/ named after the script holds its pieces,
// joined in the order of their names; otherwise the file itself.
function scriptPieces(name) {
  const folder = path.join(UI_DIR, name.replace(/\.js$/, ""));
  if (!fs.existsSync(folder)) return [name];
  return fs.readdirSync(folder).filter((piece) => piece.endsWith(".js")).sort().map((piece) => path.join(path.basename(folder), piece));
}

function servedScript(name) {
  return scriptPieces(name).map(readUi).join("");
}

// The packer writes the build's public link base in place of this text; the tests use the
// default build setting.
const PUBLIC_LINK_BASE = "https://ruded.example/open";
function packedScript(name) {
  return servedScript(name).replaceAll('"@RUDED_PUBLIC_LINK_BASE@"', JSON.stringify(PUBLIC_LINK_BASE));
}

// A fake of the shell's bridge. `handlers` maps a command name to a function of the arguments
// that returns the answer (or a promise of it) or throws the error value; a command without a
// handler is refused as the shell refuses an unknown name.
class FakeBridge {
  constructor(handlers = {}) {
    this.handlers = { ...handlers };
    this.calls = [];
    this.listeners = [];
    this.core = {
      // Arguments cross the bridge as JSON, as they do in the shell, and bytes beside them
      // as a copy of the view's own bytes (the handler's second argument).
      invoke: (name, rawArgs, rawBytes) => {
        const args = rawArgs === undefined ? undefined : JSON.parse(JSON.stringify(rawArgs));
        const bytes = rawBytes === undefined ? undefined
          : Buffer.from(rawBytes.buffer || rawBytes, rawBytes.byteOffset || 0, rawBytes.byteLength);
        this.calls.push(bytes === undefined ? { name, args } : { name, args, bytes });
        const handler = this.handlers[name];
        if (!handler) return Promise.reject(`Command ${name} not found`);
        try {
          return Promise.resolve(handler(args, bytes));
        } catch (error) {
          return Promise.reject(error);
        }
      },
    };
    this.event = {
      listen: (event, handler) => {
        this.listeners.push({ event, handler });
        return Promise.resolve(() => {});
      },
    };
  }

  names() {
    return this.calls.map((call) => call.name);
  }

  callsOf(name) {
    return this.calls.filter((call) => call.name === name);
  }

  emit(event, payload) {
    for (const listener of this.listeners) if (listener.event === event) listener.handler({ event, payload });
  }
}

// Options: html (default author.html), scripts (default the author page's three), handlers
// (null for a page opened outside the shell), storage (local storage entries set before the
// scripts run), userAgent, before(window) run after the bridge is installed.
function loadPage(options = {}) {
  const {
    html = readUi("author.html"),
    scripts = AUTHOR_SCRIPTS,
    handlers = {},
    storage = {},
    userAgent,
    before,
  } = options;
  const virtualConsole = new VirtualConsole();
  const jsdomErrors = [];
  virtualConsole.on("jsdomError", (error) => jsdomErrors.push(error));
  const dom = new JSDOM(html, {
    url: "https://app.localhost/author.html",
    runScripts: "outside-only",
    pretendToBeVisual: true,
    virtualConsole,
  });
  const { window } = dom;
  const scrolls = [];
  window.scrollTo = (options) => scrolls.push(options);
  // jsdom has no element scrolling; the main area scrolls by itself in wide windows.
  const elementScrolls = [];
  window.Element.prototype.scrollTo = function scrollTo(options) {
    elementScrolls.push([this, options]);
  };
  if (userAgent) Object.defineProperty(window.navigator, "userAgent", { value: userAgent, configurable: true });
  for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
  const bridge = handlers === null ? null : new FakeBridge(handlers);
  if (bridge) window.__RUDED__ = { core: bridge.core, event: bridge.event };
  if (before) before(window);
  const context = dom.getInternalVMContext();
  for (const name of scripts) new vm.Script(packedScript(name), { filename: name }).runInContext(context);
  const page = {
    dom,
    window,
    document: window.document,
    bridge,
    scrolls,
    elementScrolls,
    jsdomErrors,
    $: (selector) => window.document.querySelector(selector),
    byId: (id) => window.document.getElementById(id),
    run: (source) => new vm.Script(source).runInContext(context),
    close: () => {
      openPages.delete(page);
      window.close();
    },
  };
  openPages.add(page);
  return page;
}

// Waits until `predicate()` holds, polling; fails with `what` after `timeoutMs`.
async function until(predicate, what = "condition", timeoutMs = 3000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    let value;
    try {
      value = predicate();
    } catch {
      value = false;
    }
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// Lets pending promise chains and zero-delay timers run.
async function settle(turns = 10) {
  for (let i = 0; i < turns; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}

// The page's own errors (the engine's type errors, failed assertions inside the page) are
// reported by jsdom; a test that expects none calls this at its end.
function assertNoPageErrors(page) {
  const errors = page.jsdomErrors.filter((error) => !/Not implemented: navigation/.test(String(error.message)));
  if (errors.length) throw new Error(`page errors: ${errors.map((error) => error.message).join("; ")}`);
}

// Replaces the page's setTimeout and clearTimeout with a clock that moves only by advance(ms).
function installFakeClock(window) {
  let now = 0;
  let nextId = 1;
  const timers = new Map();
  window.setTimeout = (fn, ms = 0) => {
    const id = nextId++;
    timers.set(id, { at: now + Number(ms), fn });
    return id;
  };
  window.clearTimeout = (id) => timers.delete(id);
  return {
    advance(ms) {
      const until = now + ms;
      for (;;) {
        const due = [...timers.entries()].filter(([, timer]) => timer.at <= until).sort((a, b) => a[1].at - b[1].at)[0];
        if (!due) break;
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
      now = until;
    },
  };
}

// A value made in the page's realm, as a plain value of this one (for deep comparisons).
function plain(value) {
  return value === undefined ? undefined : JSON.parse(JSON.stringify(value));
}

module.exports = { UI_DIR, PUBLIC_LINK_BASE, readUi, scriptPieces, servedScript, loadPage, FakeBridge, until, settle, plain, installFakeClock, assertNoPageErrors };
