// What the page does: its actions, the live view of a run, and the wiring at load. Texts come
// from texts.js, by the current `lang`.
var lang = navigator.language.startsWith("zh") ? "zh" : "en";
var contactsCount = 0;

function byId(id) {
  return document.getElementById(id);
}

function renderText() {
  const entry = i18n[lang];
  for (const key of textKeys) byId(key).textContent = entry[key];
  const input = byId("messageInput");
  // A typed template keeps whatever placeholder it had; only an empty box shows the new one.
  if (input.value.trim() === "") input.placeholder = entry.messageInput;
}

function switchLang(selectedLang) {
  lang = selectedLang;
  renderText();
  byId("btnZh").classList.toggle("active", lang === "zh");
  byId("btnEn").classList.toggle("active", lang === "en");
}

function failure(err) {
  return "❌ " + err;
}

async function selectCSV() {
  const path = await window.backend.App.SelectCSVFile();
  if (!path) return;
  const info = byId("importInfo");
  info.textContent = actionText[lang].fileChosen + path + "\n...";
  let count;
  try {
    count = await window.backend.App.LoadContactsOnly(path);
  } catch (err) {
    info.textContent = failure(err);
    return;
  }
  contactsCount = count;
  window.filePath = path;
  info.textContent = actionText[lang].imported(count);
}

async function login() {
  const status = byId("loginStatus");
  try {
    status.textContent = await window.backend.App.LoginWhatsApp();
  } catch (err) {
    status.textContent = failure(err);
  }
}

async function startSending() {
  const path = window.filePath;
  const template = byId("messageInput").value.trim();
  const app = window.backend.App;
  if (!path) return app.Alert(actionText[lang].noFile);
  if (contactsCount === 0) return app.Alert(actionText[lang].noContacts);
  if (template === "") return app.Alert(actionText[lang].noMessage);
  if (!template.includes("{{name}}")) {
    const goOn = await app.Confirm(actionText[lang].noPlaceholder);
    if (goOn !== true) return;
  }
  if ((await app.IsLoggedIn()) === false) return app.Alert(actionText[lang].noSession);

  await runOn(() => app.Send(path, template));
}

// The run in progress as its events tell it; null between runs.
var run = null;

// Runs `call` (Send or RetryUnsent) with the live view: bar, status line, results, Stop.
async function runOn(call) {
  const log = byId("logOutput");
  const bar = byId("progressBar");
  log.textContent = actionText[lang].starting;
  setProgress(bar, "0%");
  run = {total: 0, done: 0, ended: false, status: null, rows: [], frame: 0};
  byId("runStatus").textContent = "";
  byId("runResults").textContent = "";
  byId("exportStatus").textContent = "";
  byId("btnSend").disabled = true;
  byId("btnRetry").hidden = true;
  byId("btnExport").hidden = true;
  const stop = byId("btnStop");
  stop.hidden = false;
  stop.disabled = false;
  const current = run;
  try {
    log.textContent = await call();
    // A run that never reached a contact reports nothing; the bar then says it has answered.
    if (!current.ended) setProgress(bar, "100%");
  } catch (err) {
    log.textContent = failure(err);
  } finally {
    renderRun(current, true);
    stop.hidden = true;
    stop.disabled = true;
    byId("btnSend").disabled = false;
    if (run === current) run = null;
  }
}

function showRunProgress(r) {
  const percent = r.total > 0 ? Math.floor((r.done * 100) / r.total) : 0;
  const bar = byId("progressBar");
  bar.style.width = percent + "%";
  bar.textContent = percent + "% (" + r.done + "/" + r.total + ")";
}

function resultRow(e) {
  const who = e.name + " (" + e.phone + ")";
  if (e.status === "sent") return "✅ " + who;
  let reason = actionText[lang].reasons[e.reason] || e.reason;
  if (e.detail) reason += ": " + e.detail;
  return "❌ " + who + ": " + reason;
}

// Events can arrive faster than frames. They only note what changed; once a frame the view
// shows it: bar, status line and a bounded share of the new rows, so a burst never holds a
// frame up. `all` shows every row at once (the call has ended). Rows go into blocks of a
// hundred that are laid out only when in view, so the list's size costs nothing.
var kRowsPerFrame = 500;
var kRowsPerBlock = 100;
function scheduleRender(r) {
  if (!r.frame) r.frame = requestAnimationFrame(() => renderRun(r));
}

function renderRun(r, all) {
  if (r.frame) cancelAnimationFrame(r.frame);
  r.frame = 0;
  if (r.total > 0) showRunProgress(r);
  if (r.status !== null) byId("runStatus").textContent = r.status;
  r.status = null;
  if (r.rows.length === 0) return;
  const list = byId("runResults");
  const atBottom = list.scrollHeight - list.scrollTop - list.clientHeight < 4;
  const take = all ? r.rows.length : Math.min(r.rows.length, kRowsPerFrame);
  let block = list.lastElementChild;
  for (let i = 0; i < take; i++) {
    if (!block || block.childElementCount >= kRowsPerBlock) {
      block = document.createElement("div");
      block.className = "rows";
      list.appendChild(block);
    }
    const row = document.createElement("div");
    row.className = "row";
    row.textContent = r.rows[i];
    block.appendChild(row);
  }
  r.rows = r.rows.slice(take);
  if (atBottom) list.scrollTop = list.scrollHeight;
  if (r.rows.length > 0) scheduleRender(r);
}

function onRunContact(e) {
  if (!run) return;
  run.total = e.total;
  run.status = actionText[lang].sending(e);
  scheduleRender(run);
}

function onRunResult(e) {
  if (!run) return;
  run.total = e.total;
  run.done += 1;
  run.rows.push(resultRow(e));
  scheduleRender(run);
}

function onRunEnd(e) {
  if (!run) return;
  run.ended = true;
  run.status = actionText[lang].ended(e);
  scheduleRender(run);
  byId("btnStop").disabled = true;
  byId("btnRetry").hidden = e.notSent + e.notReached === 0;
  byId("btnExport").hidden = false;
}

function stopSending() {
  const stop = byId("btnStop");
  if (stop.disabled) return;
  stop.disabled = true;
  window.backend.App.StopSending().catch(() => {});
}

async function retryUnsent() {
  const app = window.backend.App;
  if ((await app.IsLoggedIn()) === false) return app.Alert(actionText[lang].noSession);
  await runOn(() => app.RetryUnsent());
}

async function exportResults() {
  const status = byId("exportStatus");
  try {
    const path = await window.backend.App.ExportResults();
    if (path) status.textContent = actionText[lang].exported + path;
  } catch (err) {
    status.textContent = failure(err);
  }
}

function setProgress(bar, percent) {
  bar.style.width = percent;
  bar.textContent = percent;
}

function openWebsite() {
  // Nothing on the page depends on the answer, so a failure must not surface as unhandled.
  window.backend.App.OpenWebsite().catch(() => {});
}

// Five dots of shrinking size on a 12 px circle, 72° apart, clockwise from the right.
function buildSpinner(x, y) {
  const wrapper = document.createElement("div");
  wrapper.className = "spinner-wrapper";
  wrapper.style.left = x + "px";
  wrapper.style.top = y + "px";
  const circle = document.createElement("div");
  circle.className = "spinner-circle";
  for (let i = 0; i < 5; i++) {
    const size = 6 - 0.5 * i;
    const angle = (72 * i * Math.PI) / 180;
    const dot = document.createElement("div");
    dot.className = "dot";
    dot.style.width = size + "px";
    dot.style.height = size + "px";
    dot.style.left = 20 + 12 * Math.cos(angle) - size / 2 + "px";
    dot.style.top = 20 + 12 * Math.sin(angle) - size / 2 + "px";
    circle.appendChild(dot);
  }
  wrapper.appendChild(circle);
  return wrapper;
}

function wrapButton(buttonId, handler) {
  const button = byId(buttonId);
  if (!button) return;
  button.onclick = async () => {
    button.disabled = true;
    const box = button.getBoundingClientRect();
    const spinner = buildSpinner(box.left + box.width / 2, box.top + box.height / 2);
    document.body.appendChild(spinner);
    try {
      await handler();
    } catch (err) {
      console.error(err);
    }
    spinner.remove();
    button.disabled = false;
  };
}

document.addEventListener("DOMContentLoaded", () => {
  switchLang(lang);
  byId("btnZh").onclick = () => switchLang("zh");
  byId("btnEn").onclick = () => switchLang("en");
  byId("home").onclick = openWebsite;
  wrapButton("btnImport", selectCSV);
  wrapButton("btnLogin", login);
  wrapButton("btnSend", startSending);
  wrapButton("btnRetry", retryUnsent);
  wrapButton("btnExport", exportResults);
  byId("btnStop").onclick = stopSending;
  try {
    window.backend.Events.On("run:contact", onRunContact);
    window.backend.Events.On("run:result", onRunResult);
    window.backend.Events.On("run:end", onRunEnd);
  } catch (err) {
    console.error(err); // outside the shell: the page still renders, runs show no progress
  }
});
