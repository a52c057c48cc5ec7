// The page's worker in jsdom, which has no Workers: the shared script runs in a context of its
// own with the worker's globals, as the webview runs it for `new Worker("common.js")`.
// jsdom has no image decoder either: an image here is the text "<width>x<height>", and the
// stand-ins of createImageBitmap and OffscreenCanvas log what they are asked for.
"use strict";

const vm = require("node:vm");
const { servedScript } = require("./page");

function imageStandIns(log) {
  class Bitmap {
    constructor(width, height, label) {
      Object.assign(this, { width, height, label, closed: false });
      log.bitmaps.push(this);
    }
    close() {
      this.closed = true;
    }
  }
  async function createImageBitmap(source, options = {}) {
    if (source instanceof Bitmap) {
      log.resizes.push([source.width, source.height, options.resizeWidth, options.resizeHeight, options.resizeQuality]);
      return new Bitmap(options.resizeWidth, options.resizeHeight, "small");
    }
    const [width, height] = (await source.text()).split("x").map(Number);
    if (!(width > 0 && height > 0)) throw new Error("The image could not be decoded.");
    log.decodes.push({ type: source.type, bytes: source.size });
    return new Bitmap(width, height, "full");
  }
  class OffscreenCanvas {
    constructor(width, height) {
      Object.assign(this, { width, height, drawn: [] });
    }
    getContext() {
      return { fillRect: () => {}, drawImage: (bitmap) => this.drawn.push(bitmap.label), set fillStyle(value) {} };
    }
    async convertToBlob(options) {
      log.thumbnails.push([this.width, this.height, options.type, this.drawn.join()]);
      return new Blob([`thumbnail ${this.width}x${this.height}`], { type: options.type });
    }
  }
  return { createImageBitmap, OffscreenCanvas };
}

// Installs `Worker` in the page's window; answers the log of the work done.
function installPageWorker(window) {
  const log = { workers: [], ended: 0, encodes: [], requests: [], decodes: [], resizes: [], thumbnails: [], bitmaps: [] };
  class Worker {
    constructor(url) {
      log.workers.push(url);
      const page = this;
      const scope = {
        ...imageStandIns(log),
        Blob,
        atob,
        btoa,
        postMessage: (data) => setTimeout(() => page.onmessage && page.onmessage({ data })),
      };
      scope.self = scope;
      this.scope = vm.createContext(scope);
      new vm.Script(servedScript(url), { filename: `worker ${url}` }).runInContext(this.scope);
    }
    postMessage(data) {
      if (data.bytes) log.encodes.push(data.bytes.length);
      else log.requests.push({ width: data.width, height: data.height, type: data.type, parts: data.parts.length });
      setTimeout(() => this.scope.onmessage({ data }));
    }
    terminate() {
      log.ended += 1;
      this.scope.onmessage = () => {};
    }
  }
  window.Worker = Worker;
  return log;
}

module.exports = { installPageWorker };
