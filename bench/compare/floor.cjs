// The floor for navigate+load: a bare protocol client over Chromium's --remote-debugging-pipe
// sends Page.navigate and waits for Page.loadEventFired, nothing else.
// Usage: node floor.cjs '<json config>'; prints {"navigate": [ms...]} on stdout.
"use strict";
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const cfg = JSON.parse(process.argv[2]);

const profile = fs.mkdtempSync(path.join(os.tmpdir(), "morvel-floor-"));
const args = ["--remote-debugging-pipe", "--no-first-run", "--no-default-browser-check",
  "--no-sandbox", "--user-data-dir=" + profile, "about:blank"];
if (cfg.headless) args.push("--headless=new");
// Chromium's temporary files go into the profile folder, which is removed at the end.
const env = { ...process.env, TMPDIR: profile };
const chrome = spawn(cfg.chrome, args, {
  env,
  stdio: ["ignore", "ignore", "ignore", "pipe", "pipe"],
  detached: true, // its own process group, so that ending it ends its helpers too
});
const toBrowser = chrome.stdio[3];
const fromBrowser = chrome.stdio[4];

let nextId = 1;
const pending = new Map();
const waiters = [];
let buffered = Buffer.alloc(0);
fromBrowser.on("data", (chunk) => {
  buffered = Buffer.concat([buffered, chunk]);
  for (let end; (end = buffered.indexOf(0)) >= 0; ) {
    const msg = JSON.parse(buffered.subarray(0, end).toString());
    buffered = buffered.subarray(end + 1);
    if (msg.id !== undefined) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      msg.error ? p.reject(new Error(JSON.stringify(msg.error))) : p.resolve(msg.result);
    } else {
      for (let i = 0; i < waiters.length; i++) {
        if (waiters[i].method === msg.method && waiters[i].sessionId === msg.sessionId) {
          waiters.splice(i, 1)[0].resolve(msg.params);
          break;
        }
      }
    }
  }
});
function send(method, params = {}, sessionId) {
  const id = nextId++;
  toBrowser.write(JSON.stringify({ id, method, params, sessionId }) + "\0");
  return new Promise((resolve, reject) => pending.set(id, { resolve, reject }));
}
function next(method, sessionId) {
  return new Promise((resolve) => waiters.push({ method, sessionId, resolve }));
}

async function main() {
  let targets = [];
  for (let i = 0; i < 100 && !targets.length; i++) {
    targets = (await send("Target.getTargets")).targetInfos.filter((t) => t.type === "page");
    if (!targets.length) await new Promise((r) => setTimeout(r, 50));
  }
  const { sessionId } = await send("Target.attachToTarget",
    { targetId: targets[0].targetId, flatten: true });
  await send("Page.enable", {}, sessionId);
  const out = { navigate: [] };
  for (let i = 0; i < cfg.navigate; i++) {
    const t = performance.now();
    const loaded = next("Page.loadEventFired", sessionId);
    const nav = await send("Page.navigate", { url: cfg.base + (i % 2 ? "/a" : "/b") }, sessionId);
    if (nav.errorText) throw new Error("navigation failed: " + nav.errorText);
    await loaded;
    out.navigate.push(performance.now() - t);
  }
  process.stdout.write(JSON.stringify(out) + "\n");
}

// Asks the browser to close, and kills its process group if it has not within a second.
function end(code) {
  clearTimeout(guard);
  chrome.once("exit", () => {
    try {
      process.kill(-chrome.pid, "SIGKILL"); // helpers that outlived it
    } catch {}
    fs.rmSync(profile, { recursive: true, force: true });
    process.exit(code);
  });
  send("Browser.close").catch(() => {});
  setTimeout(() => process.kill(-chrome.pid, "SIGKILL"), 1000).unref();
}
const guard = setTimeout(() => {
  console.error("floor.cjs: timed out");
  end(1);
}, 60000);
process.on("SIGTERM", () => end(1));
main().then(() => end(0), (e) => {
  console.error(e && e.stack ? e.stack : String(e));
  end(1);
});
