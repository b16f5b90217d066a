#include "shell/runtime.h"

#include <nlohmann/json.hpp>

namespace morvel::shell {

namespace {

// Posts one call as JSON text; the native side answers with JSON text, by calling settle with the
// call's id. Ids carry this page's own prefix, so an answer meant for an earlier page settles
// nothing here.
constexpr std::string_view kTransport = R"JS(
(() => {
  const handler = window.webkit.messageHandlers.morvel;
  const morvel = (window.morvel = window.morvel || {});
  const page = Math.random().toString(36).slice(2) + ":";
  const pending = new Map();
  let next = 0;
  morvel.transport = Object.freeze({
    send: (text) =>
      new Promise((resolve, reject) => {
        const id = page + ++next;
        pending.set(id, resolve);
        try {
          handler.postMessage(JSON.stringify([id, text]));
        } catch (e) {
          pending.delete(id);
          reject(e);
        }
      }),
  });
  morvel.settle = (id, reply) => {
    const resolve = pending.get(id);
    if (!resolve) return;
    pending.delete(id);
    resolve(reply);
  };
})();
)JS";

// Settles with the method's result, or rejects with the failure as data, {code, detail} (not an
// Error): the page words the code.
constexpr std::string_view kRuntime = R"JS(
((boundName, methods) => {
  const morvel = window.morvel;
  const send = morvel.transport.send;
  const call = (object, method, args) => {
    let text;
    try {
      text = JSON.stringify({ object, method, args });
    } catch (e) {
      return Promise.reject({ code: "call_failed", detail: String(e && e.message ? e.message : e) });
    }
    return send(text).then((reply) => {
      const answer = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(answer, "error")) throw answer.error;
      return answer.result;
    });
  };
  const bound = {};
  for (const name of methods) bound[name] = (...args) => call(boundName, name, args);
  morvel.bindings = { [boundName]: Object.freeze(bound) };
  // Events from the back end: listeners by name, called in the order they subscribed. A listener
  // that throws does not keep the event from the others.
  const listeners = new Map();
  morvel.events = Object.freeze({
    on: (name, callback) => {
      if (typeof callback !== "function") return;
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
    },
    // [[name, data], ...] in the order the back end emitted them.
    dispatchAll: (events) => {
      for (const [name, data] of events) {
        for (const callback of listeners.get(name) || []) {
          try {
            callback(data);
          } catch (e) {
            console.error(e);
          }
        }
      }
    },
  });
  // Reaches any name, bound or not: "App.Name".
  morvel.call = (qualified, ...args) => {
    const dot = qualified.lastIndexOf(".");
    return call(qualified.slice(0, dot), qualified.slice(dot + 1), args);
  };
})
)JS";

// JSON is valid JavaScript; escaping "<" keeps "</script>" out of the inline element.
std::string scriptLiteral(const nlohmann::json& value) {
  std::string out;
  for (char c : value.dump())
    out += c == '<' ? std::string("\\u003c") : std::string(1, c);
  return out;
}

} // namespace

std::string headScripts(std::string_view boundName, const std::vector<std::string>& methods) {
  std::string out = "<script>";
  out.append(kTransport);
  out += "</script><script>";
  out.append(kRuntime);
  out.append("(").append(scriptLiteral(std::string(boundName)));
  out.append(", ").append(scriptLiteral(methods)).append(");</script>");
  return out;
}

} // namespace morvel::shell
