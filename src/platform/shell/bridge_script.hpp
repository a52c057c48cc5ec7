// The page side of the command bridge, injected into the application's pages at document
// start, before any page script. It defines window.__RUDED__ (read-only) with
//   core.invoke(name, args, bytes) -> Promise: settles with the command's JSON result, or is
//                         rejected with the plain error string; `bytes` (an ArrayBuffer or a
//                         typed array, optional) travels beside the arguments as itself;
//   event.listen(event, handler) -> Promise of an unlisten function; the handler receives
//                         { event, id, payload } for each event of that name.
// Calls travel as script messages to the handler "ruded": one string, the name's UTF-8 length,
// ":", the name and the arguments' JSON text (the cheapest form to hand across); replies come
// back as "o" + JSON text or "e" + error. A call with bytes (a raw byte payload, or bytes beside
// the arguments, as a page's source chunks go without Base64) is posted instead to
// "ipc://localhost/<name>?<arguments' JSON text>", both percent-encoded, with the bytes as the
// body and the reply as the response's text: the message handler would hand typed arrays
// over as plain objects of numbers.
// Events are delivered by the shell through __rudedDeliver(name, JSON text).
#pragma once

#include <string_view>

namespace ruded::platform {

inline constexpr std::string_view kBridgeMessageHandler = "ruded";

inline constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (Object.prototype.hasOwnProperty.call(window, "__RUDED__")) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ruded;
  const listeners = new Map();
  const encoder = new TextEncoder();
  let nextListener = 1;

  function settle(reply) {
    if (typeof reply === "string" && reply.charAt(0) === "o") return JSON.parse(reply.slice(1));
    throw typeof reply === "string" ? reply.slice(1) : "The command bridge gave no answer.";
  }

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);

  const failure = (error) => String(error && error.message ? error.message : error);

  // Posts a call with bytes; `args` is the other arguments' JSON text, or undefined.
  function post(cmd, args, bytes) {
    const view = bytes instanceof ArrayBuffer ? new Uint8Array(bytes)
        : new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
    const address = "ipc://localhost/" + encodeURIComponent(String(cmd)) +
        (args === undefined ? "" : "?" + encodeURIComponent(args));
    return fetch(address, { method: "POST", body: view, cache: "no-store" })
      .then((response) => response.text(), (error) => { throw failure(error); })
      .then(settle);
  }

  function invoke(cmd, args, bytes) {
    try {
      if (isBytes(args)) return post(cmd, undefined, args);
      const text = JSON.stringify(args === undefined ? {} : args);
      if (bytes !== undefined) {
        if (!isBytes(bytes)) throw "The bytes of a command call must be an ArrayBuffer or a typed array.";
        return post(cmd, text === undefined ? "{}" : text, bytes);
      }
      const name = String(cmd);
      const length = /^[\x00-\x7f]*$/.test(name) ? name.length : encoder.encode(name).length;
      const message = length + ":" + name + (text === undefined ? "{}" : text);
      return channel.postMessage(message).then(settle, (error) => {
        throw failure(error);
      });
    } catch (error) {
      return Promise.reject(failure(error));
    }
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    return Promise.resolve(function unlisten() {
      const set = listeners.get(name);
      if (set) set.delete(id);
    });
  }

  function deliver(event, body) {
    const set = listeners.get(event);
    if (!set || set.size === 0) return;
    const payload = JSON.parse(body);
    for (const [id, handler] of Array.from(set)) {
      try {
        handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const fixed = { enumerable: false, writable: false, configurable: false };
  Object.defineProperty(window, "__RUDED__", Object.assign({
    value: Object.freeze({ core: Object.freeze({ invoke }), event: Object.freeze({ listen }) }),
  }, fixed));
  Object.defineProperty(window, "__rudedDeliver", Object.assign({ value: deliver }, fixed));
})();
)JS";

}  // namespace ruded::platform
