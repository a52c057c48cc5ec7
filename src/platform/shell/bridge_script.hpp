// The page side of the command bridge, injected into the application's pages at document
// start, before any page script. It defines window.__RUDED__ (read-only) with
//   core.invoke(name, args) -> Promise: settles with the command's JSON result, or is
//                         rejected with the plain error string;
//   event.listen(event, handler) -> Promise of an unlisten function; the handler receives
//                         { event, id, payload } for each event of that name.
// Calls travel as script messages to the handler "ruded": one string, the name's UTF-8 length,
// ":", the name and the arguments' JSON text (the cheapest form to hand across), or
// {cmd, bytes} for a raw byte payload; replies come back as "o" + JSON text or "e" + error.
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

  function invoke(cmd, args) {
    let message;
    try {
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const view = args instanceof ArrayBuffer ? new Uint8Array(args)
            : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        message = { cmd: String(cmd), bytes: view.slice() };
      } else {
        const name = String(cmd);
        const text = JSON.stringify(args === undefined ? {} : args);
        const length = /^[\x00-\x7f]*$/.test(name) ? name.length : encoder.encode(name).length;
        message = length + ":" + name + (text === undefined ? "{}" : text);
      }
      return channel.postMessage(message).then(settle, (error) => {
        throw String(error && error.message ? error.message : error);
      });
    } catch (error) {
      return Promise.reject(String(error && error.message ? error.message : error));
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
