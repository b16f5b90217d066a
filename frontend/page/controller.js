// What the page does: its actions, the live view of a run, and the wiring at load. Texts come
// from texts.js, by the current `lang`.
var lang = navigator.language.startsWith("zh") ? "zh" : "en";
var contactsCount = 0;

function byId(id) {
  return document.getElementById(id);
}

function renderText() {
  const entry = i18n[lang];
  // A screen reader picks its voice by the document's language.
  document.documentElement.lang = lang;
  document.title = entry.documentTitle;
  for (const key of textKeys) byId(key).textContent = entry[key];
  for (const [id, key] of Object.entries(labelKeys)) byId(id).setAttribute("aria-label", entry[key]);
  const input = byId("messageInput");
  // A typed template keeps whatever placeholder it had; only an empty box shows the new one.
  if (input.value.trim() === "") input.placeholder = entry.messageInput;
  // What the program reported stays on the page in the language now chosen.
  renderProblems();
  renderColumns();
  renderPreview();
  renderResume();
  renderJournal();
  showSettingsError(settingsError);
  for (const [id, words] of Object.entries(said)) byId(id).textContent = words();
}

// What the program last reported in the run's boxes, kept as words to say again in a language
// chosen later.
var said = {};
function say(id, words) {
  said[id] = words;
  byId(id).textContent = words();
}
function unsay(id) {
  delete said[id];
  byId(id).textContent = "";
}

function switchLang(selectedLang) {
  lang = selectedLang;
  renderText();
  loadRegions().catch(console.error);
  for (const [id, l] of [["btnZh", "zh"], ["btnEn", "en"]]) {
    byId(id).classList.toggle("active", lang === l);
    byId(id).setAttribute("aria-pressed", String(lang === l));
  }
}

// A call that failed rejects with {code, detail}; a code the page has no words for shows its
// detail. Anything else thrown (outside the shell) is the call's own fault.
function failure(err) {
  if (err === null || typeof err !== "object" || typeof err.code !== "string")
    return actionText[lang].answers.call_failed({detail: String(err)});
  const words = actionText[lang].answers[err.code];
  return words ? words(err) : "❌ " + (err.detail || err.code);
}

// An answer the program gives as a code and its data, in the page's words; a plain text (an
// older answer) as it is.
function worded(answer) {
  if (answer === null || typeof answer !== "object") return answer === undefined ? "" : String(answer);
  const words = actionText[lang].answers[answer.code];
  let text = words ? words(answer) : "❌ " + answer.code;
  for (const u of answer.listed || []) text += "\n" + summaryLine(u);
  if (answer.more > 0) text += "\n" + actionText[lang].more(answer.more);
  return text;
}

function reasonWords(reason, detail) {
  const t = actionText[lang];
  let words = t.reasons[reason] || reason;
  // A field the contact leaves empty is named in place.
  if (detail && words.includes("{{x}}")) return words.replace("{{x}}", "{{" + detail + "}}");
  if (detail) words += ": " + t.detail(reason, detail);
  return words;
}

function summaryLine(u) {
  if (u.uncertain) return actionText[lang].uncertainRow(u.name, u.phone);
  return u.name + " (" + u.phone + "): " + reasonWords(u.reason, u.detail);
}

// The last import's problem numbers, kept to be worded again in another language.
var problems = null;
function renderProblems() {
  const box = byId("importProblems");
  box.hidden = !problems || problems.count === 0;
  byId("exampleBox").hidden = !box.hidden;
  if (box.hidden) return (box.textContent = "");
  const t = actionText[lang];
  const lines = [t.problemsHead(problems.count)];
  for (const p of problems.items) {
    const reason = p.reason === "duplicate" ? t.duplicateOf(p.duplicateLine)
                 : p.reason === "ambiguous" ? t.ambiguousNumber(p.a, p.b)
                 : t.reasons[p.reason];
    lines.push(t.problemLine(p.line, p.name, p.phone, reason));
  }
  if (problems.more > 0) lines.push(t.more(problems.more));
  box.textContent = lines.join("\n");
}

// What the last import's first row said: {titles, ignored, fields}, or null without titles.
var columns = null;
function renderColumns() {
  const t = actionText[lang];
  const line = byId("importColumns");
  line.hidden = !columns;
  line.textContent = columns ? [t.titlesLine(columns.titles)].concat(
                                   columns.ignored.map(t.ignoredTitle)).join("\n")
                             : "";
  const tip = byId("msgColumns");
  tip.hidden = !columns || columns.fields.length === 0;
  tip.textContent = tip.hidden ? "" : t.columnsTip(columns.fields);
}

// The message one contact gets, asked of the program as the template changes. Only the latest
// answer is shown; typing never waits for one.
var preview = {index: 0, answer: null, asked: 0, timer: null};
function schedulePreview() {
  clearTimeout(preview.timer);
  preview.timer = setTimeout(() => updatePreview().catch(console.error), 150);
}

async function updatePreview() {
  const asked = ++preview.asked;
  let answer;
  try {
    answer = await window.backend.App.Preview(byId("messageInput").value.trim(), preview.index);
  } catch (err) {
    // A refusal ({code, ...}) is shown in the preview's place, worded like any failure.
    answer = err !== null && typeof err === "object" ? err : {code: "call_failed", detail: String(err)};
  }
  if (asked !== preview.asked) return;
  preview.answer = answer;
  if (answer && answer.code === "preview") preview.index = answer.index;
  renderPreview();
}

function renderPreview() {
  const t = actionText[lang];
  const a = preview.answer;
  const shown = a && a.code === "preview";
  byId("previewWho").textContent = shown ? t.previewWho(a.index + 1, a.total, a.name, a.phone) : "";
  let text = "";
  if (shown) text = a.skip ? reasonWords(a.skip, a.field) : a.text;
  else if (!a || a.code === "no_list") text = t.previewNoList;
  else text = failure(a);
  byId("previewText").textContent = text;
  byId("previewMissing").textContent = shown && a.missing > 0 ? t.previewMissing(a.missing) : "";
  byId("btnPrevContact").disabled = !shown || a.index === 0;
  byId("btnNextContact").disabled = !shown || a.index + 1 >= a.total;
}

function movePreview(step) {
  preview.index = Math.max(0, preview.index + step);
  updatePreview().catch(console.error);
}

var importing = null; // the path being imported, for its progress
async function selectCSV() {
  const path = await window.backend.App.SelectCSVFile(lang);
  if (!path) return;
  await importFile(path);
}

async function importFile(path) {
  const info = byId("importInfo");
  info.textContent = actionText[lang].fileChosen + path + "\n...";
  problems = null;
  columns = null;
  renderProblems();
  renderColumns();
  let count;
  importing = path;
  try {
    count = await window.backend.App.LoadContactsOnly(path);
  } catch (err) {
    // A file that failed leaves no list: Start then asks for a file.
    contactsCount = 0;
    window.filePath = undefined;
    info.textContent = failure(err);
    preview.index = 0;
    await updatePreview();
    return;
  } finally {
    importing = null;
  }
  contactsCount = count;
  window.filePath = path;
  info.textContent = actionText[lang].imported(count);
  try {
    problems = await window.backend.App.ImportProblems();
  } catch (err) {
    problems = null;
  }
  columns = (problems && problems.columns) || null;
  renderProblems();
  renderColumns();
  preview.index = 0;
  await updatePreview();
}

function onImportProgress(e) {
  if (importing === null || e.total === 0) return;
  byId("importInfo").textContent = actionText[lang].fileChosen + importing + "\n" +
                                   actionText[lang].checking(e.done, e.total);
}

async function login() {
  const status = byId("loginStatus");
  try {
    status.textContent = worded({code: await window.backend.App.LoginWhatsApp()});
  } catch (err) {
    status.textContent = failure(err);
  }
}

// The program's bounds for the settings (app::boundsJson); an answer that carries its own wins.
var bounds = {pace: {min: 0.5, max: 3600}, dailyLimit: {min: 0, max: 1000000},
              minute: {min: 0, max: 1439}, restAfter: {min: 0, max: 10000},
              restMinutes: {min: 1, max: 1440}};

// Each control by the `field` the program names in a refusal.
var settingControls = {pace: "paceSelect", minSeconds: "paceMin", maxSeconds: "paceMax",
                       dailyLimit: "dailyLimit", region: "regionSelect",
                       hours: "hoursEnabled", "hours.enabled": "hoursEnabled",
                       "hours.fromMinute": "hoursFrom", "hours.toMinute": "hoursTo",
                       rest: "restAfter", "rest.afterMessages": "restAfter",
                       "rest.minutes": "restMinutes", waitAtLimit: "waitAtLimit",
                       startAt: "startAt"};

function pad2(n) {
  return String(n).padStart(2, "0");
}

// "HH:MM" (or with seconds) as minutes from midnight; NaN for anything else.
function minuteOfDay(value) {
  const m = /^(\d\d):(\d\d)(:\d\d(\.\d+)?)?$/.exec(value);
  return m && Number(m[1]) < 24 && Number(m[2]) < 60 ? Number(m[1]) * 60 + Number(m[2]) : NaN;
}

function timeOfDay(minute) {
  return pad2(Math.floor(minute / 60)) + ":" + pad2(minute % 60);
}

// A datetime-local value is local time; empty means no start time.
function startAtFromPage() {
  const value = byId("startAt").value;
  if (value === "") return null;
  return /^\d{4}-\d\d-\d\dT\d\d:\d\d/.test(value) ? new Date(value).getTime() : NaN;
}

function startAtValue(ms) {
  if (ms === null || ms === undefined) return "";
  const t = new Date(ms);
  return t.getFullYear() + "-" + pad2(t.getMonth() + 1) + "-" + pad2(t.getDate()) + "T" +
         pad2(t.getHours()) + ":" + pad2(t.getMinutes());
}

// A number field's value; the field holds "" for anything that is not a number.
function numberIn(id) {
  const value = byId(id).value;
  return value === "" ? NaN : Number(value);
}

// Settings are checked here first, so a run never starts on values the program would refuse.
function settingsFromPage() {
  const pace = byId("paceSelect").value;
  const out = {pace, dailyLimit: numberIn("dailyLimit")};
  if (pace === "custom") {
    out.minSeconds = numberIn("paceMin");
    out.maxSeconds = numberIn("paceMax");
  }
  out.hours = {enabled: byId("hoursEnabled").checked, fromMinute: minuteOfDay(byId("hoursFrom").value),
               toMinute: minuteOfDay(byId("hoursTo").value)};
  out.rest = {afterMessages: numberIn("restAfter"), minutes: numberIn("restMinutes")};
  out.waitAtLimit = byId("waitAtLimit").checked;
  out.startAt = startAtFromPage();
  return out;
}

// The first setting the program would refuse, as it would refuse it, or null.
function settingsProblem(s) {
  const inRange = (v, b) => Number.isFinite(v) && v >= b.min && v <= b.max;
  const whole = (v, b) => Number.isInteger(v) && inRange(v, b);
  if (s.pace === "custom") {
    for (const field of ["minSeconds", "maxSeconds"])
      if (!inRange(s[field], bounds.pace)) return {code: "pace_range", field, ...bounds.pace};
    if (s.minSeconds > s.maxSeconds) return {code: "pace_order", field: "minSeconds"};
  }
  if (!whole(s.dailyLimit, bounds.dailyLimit)) return {code: "limit_invalid", field: "dailyLimit"};
  for (const field of ["fromMinute", "toMinute"])
    if (!whole(s.hours[field], bounds.minute))
      return {code: "hours_invalid", field: "hours." + field, ...bounds.minute};
  if (s.hours.fromMinute === s.hours.toMinute) return {code: "hours_equal", field: "hours.toMinute"};
  if (!whole(s.rest.afterMessages, bounds.restAfter))
    return {code: "rest_invalid", field: "rest.afterMessages", ...bounds.restAfter};
  if (!whole(s.rest.minutes, bounds.restMinutes))
    return {code: "rest_invalid", field: "rest.minutes", ...bounds.restMinutes};
  if (s.startAt !== null && !(Number.isFinite(s.startAt) && s.startAt >= 0 && s.startAt <= 8.64e15))
    return {code: "start_invalid", field: "startAt"};
  return null;
}

// The settings as saved on change; a value the page shows but could not save stops a run.
function settingsValid() {
  const problem = settingsProblem(settingsFromPage());
  if (problem) showSettingsError(problem);
  return problem === null && settingsError === null;
}

// The refusal shown under the settings ({code, field, ...bounds}), and its control marked.
var settingsError = null;
function showSettingsError(refusal) {
  settingsError = refusal;
  const words = refusal && actionText[lang].answers[refusal.code];
  byId("settingsStatus").textContent = !refusal ? "" : words ? words(refusal) : "❌ " + refusal.code;
  const marked = refusal && settingControls[refusal.field];
  for (const id of new Set(Object.values(settingControls))) {
    const control = byId(id);
    if (id === marked) {
      control.setAttribute("aria-invalid", "true");
      control.setAttribute("aria-describedby", "settingsStatus");
    } else {
      control.removeAttribute("aria-invalid");
      control.removeAttribute("aria-describedby");
    }
  }
}

// Saves what the page shows; false (with the reason on the page) when it is not valid.
async function saveSettings() {
  const s = settingsFromPage();
  byId("paceCustom").hidden = s.pace !== "custom";
  const problem = settingsProblem(s);
  if (problem) {
    showSettingsError(problem);
    return false;
  }
  s.rememberLogin = byId("rememberLogin").checked;
  return storeSettings(s);
}

// Saves `s`; a refusal is shown under the settings, its control marked.
async function storeSettings(s) {
  try {
    await window.backend.App.SaveSettings(JSON.stringify(s));
  } catch (err) {
    showSettingsError(err !== null && typeof err === "object" && err.code ? err
                                                                           : {code: "call_failed", detail: String(err)});
    return false;
  }
  showSettingsError(null);
  return true;
}

// The regions a number without a country code may belong to, named in the page's language; the
// chosen one is kept across languages.
var region = "";
var regionsLoading = {lang: null, done: null};
function loadRegions() {
  if (regionsLoading.lang !== lang) regionsLoading = {lang, done: fillRegions(lang)};
  return regionsLoading.done;
}

async function fillRegions(l) {
  const regions = await window.backend.App.Regions(l);
  if (l !== lang) return;
  const select = byId("regionSelect");
  while (select.options.length > 1) select.remove(1);
  for (const r of regions) {
    const option = document.createElement("option");
    option.value = r.code;
    option.textContent = r.name + " +" + r.callingCode;
    select.appendChild(option);
  }
  select.value = region;
}

// Numbers are read anew under the chosen region, so the problems shown are the run's.
async function regionChanged() {
  region = byId("regionSelect").value;
  await storeSettings({region});
  if (window.filePath) await importFile(window.filePath);
}

async function loadSettings() {
  const s = await window.backend.App.Settings();
  region = s.region;
  await loadRegions();
  byId("regionSelect").value = region;
  byId("paceSelect").value = s.pace;
  byId("paceMin").value = s.minSeconds;
  byId("paceMax").value = s.maxSeconds;
  byId("paceCustom").hidden = s.pace !== "custom";
  byId("dailyLimit").value = s.dailyLimit;
  byId("rememberLogin").checked = s.rememberLogin;
  byId("btnForget").hidden = !s.rememberLogin;
  if (s.bounds) bounds = s.bounds;
  // An answer without the newer settings shows the program's defaults for them.
  const hours = s.hours || {enabled: false, fromMinute: 9 * 60, toMinute: 21 * 60};
  const rest = s.rest || {afterMessages: 0, minutes: 10};
  byId("hoursEnabled").checked = hours.enabled;
  byId("hoursFrom").value = timeOfDay(hours.fromMinute);
  byId("hoursTo").value = timeOfDay(hours.toMinute);
  byId("restAfter").value = rest.afterMessages;
  byId("restMinutes").value = rest.minutes;
  byId("waitAtLimit").checked = s.waitAtLimit === true;
  byId("startAt").value = startAtValue(s.startAt);
}

async function rememberChanged() {
  byId("btnForget").hidden = !byId("rememberLogin").checked;
  await window.backend.App.SaveSettings(JSON.stringify({rememberLogin: byId("rememberLogin").checked}));
}

async function forgetLogin() {
  const status = byId("loginStatus");
  try {
    status.textContent = worded({code: await window.backend.App.ForgetLogin()});
  } catch (err) {
    status.textContent = failure(err);
  }
}

async function startSending() {
  const path = window.filePath;
  const template = byId("messageInput").value.trim();
  const app = window.backend.App;
  if (!path) return app.Alert(actionText[lang].noFile, lang);
  if (contactsCount === 0) return app.Alert(actionText[lang].noContacts, lang);
  if (template === "") return app.Alert(actionText[lang].noMessage, lang);
  if (!settingsValid()) return;
  // A field that names no column stops here, before anything is asked or sent.
  const refused = await app.Preview(template, 0).then(() => null, (err) => err);
  if (refused && refused.code === "unknown_field")
    return app.Alert(actionText[lang].unknownField(refused.field), lang);
  if (!template.includes("{{name}}")) {
    const goOn = await app.Confirm(actionText[lang].noPlaceholder, lang);
    if (goOn !== true) return;
  }
  if ((await app.IsLoggedIn()) === false) return app.Alert(actionText[lang].noSession, lang);

  await runOn(() => app.Send(path, template));
}

// The last run as the journal holds it, and why the journal is not on disk, if so.
var lastRun = null;
var journalTrouble = null;
function renderResume() {
  const box = byId("resumeBox");
  const r = lastRun && lastRun.run;
  box.hidden = !(r && r.resumable) || run !== null;
  let text = box.hidden ? "" : actionText[lang].resume(r);
  if (text && r.waiting) text += actionText[lang].resumeWaiting(clockWords(r.waiting.until));
  byId("resumeText").textContent = text;
}

function renderJournal() {
  byId("journalStatus").textContent = journalTrouble ? worded(journalTrouble) : "";
}

async function refreshLastRun() {
  try {
    lastRun = await window.backend.App.LastRun();
  } catch (err) {
    return console.error(err);
  }
  if (lastRun.journal && !journalTrouble) journalTrouble = lastRun.journal;
  renderResume();
  renderJournal();
  const r = lastRun.run;
  if (run === null && r) {
    byId("btnExport").hidden = false;
    byId("btnRetry").hidden = r.notSent + r.left === 0;
    byId("btnRetryUncertain").hidden = r.uncertain === 0;
  }
}

async function resumeRun() {
  const app = window.backend.App;
  if (!settingsValid()) return;
  if ((await app.IsLoggedIn()) === false) return app.Alert(actionText[lang].noSession, lang);
  await runOn(() => app.ResumeRun());
}

async function discardRun() {
  // Refused only while a run goes on, which the box is hidden for.
  await window.backend.App.DiscardRun().catch(console.error);
  await refreshLastRun();
}

// The run in progress as its events tell it; null between runs.
var run = null;

// Runs `call` (Send, a retry or a resume) with the live view: bar, status line, results,
// Stop; the login waits, since a new login would end the browser the run types into.
async function runOn(call) {
  const bar = byId("progressBar");
  say("logOutput", () => actionText[lang].starting);
  setProgress(bar, 0);
  run = {total: 0, done: 0, ended: false, status: null, rows: [], frame: 0, failed: false,
         startedAt: 0, paceMs: 0, enterToEnter: false, estimate: null};
  unsay("runStatus");
  byId("runEta").textContent = "";
  byId("runResults").textContent = "";
  unsay("exportStatus");
  for (const id of kRunHolds) refreshButton(id);
  byId("btnRetry").hidden = true;
  byId("btnRetryUncertain").hidden = true;
  byId("btnExport").hidden = true;
  renderResume();
  const stop = byId("btnStop");
  stop.hidden = false;
  stop.disabled = false;
  const current = run;
  try {
    const answer = await call();
    say("logOutput", () => worded(answer));
    // Answered: the bar says so, unless the run's own count already tells where it ended.
    if (!current.ended || current.total === 0) setProgress(bar, 100);
  } catch (err) {
    current.failed = true;
    say("logOutput", () => failure(err));
  } finally {
    renderRun(current, true);
    if (current.failed) setProgress(bar, 0);
    byId("runEta").textContent = "";
    stop.hidden = true;
    stop.disabled = true;
    if (run === current) run = null;
    for (const id of kRunHolds) refreshButton(id);
    await refreshLastRun();
  }
}

function showRunProgress(r) {
  const percent = r.total > 0 ? Math.floor((r.done * 100) / r.total) : 0;
  setProgress(byId("progressBar"), percent, percent + "% (" + r.done + "/" + r.total + ")");
}

function resultRow(e) {
  const who = e.name + " (" + e.phone + ")";
  if (e.status === "sent") return "✅ " + who;
  if (e.status === "uncertain") return actionText[lang].uncertainRow(e.name, e.phone);
  return "❌ " + who + ": " + reasonWords(e.reason, e.detail);
}

// Time left as the program last estimated it. Until it has, from the time per contact so far, or
// from the pace before the first is done: at the Fast pace two pauses and 3 s to open the chat
// and type; at Careful and Custom the range is the time from one message to the next, so its
// midpoint, or the run's own steps when those take longer (3 s and two short pauses of 1.4 s).
function eta(r) {
  const left = r.total - r.done;
  if (r.ended) return "";
  if (r.estimate) {
    if (r.estimate.waits) {
      const hours = Math.max(1, Math.ceil(r.estimate.ms / 3600000));
      return actionText[lang].etaDays(Math.floor(hours / 24), hours % 24);
    }
    return minutesLeft(r.estimate.ms);
  }
  if (left <= 0 || r.total === 0) return "";
  const sofar = r.done > 0 ? (performance.now() - r.startedAt) / r.done : 0;
  const perContact = r.enterToEnter ? Math.max(r.paceMs, sofar || 3000 + 2 * 1400)
                                    : sofar || 2 * r.paceMs + 3000;
  return minutesLeft(left * perContact);
}

function minutesLeft(ms) {
  const minutes = Math.max(1, Math.ceil(ms / 60000));
  return actionText[lang].eta(Math.floor(minutes / 60), minutes % 60);
}

// A moment as the local time "HH:MM", with the day when it is not the day of `now`.
function clockWords(ms, now = Date.now()) {
  const t = new Date(ms);
  const today = new Date(now);
  const hhmm = pad2(t.getHours()) + ":" + pad2(t.getMinutes());
  if (t.toDateString() === today.toDateString()) return hhmm;
  return actionText[lang].onDay(t.getMonth(), t.getDate(), hhmm);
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
  if (run === r) byId("runEta").textContent = eta(r);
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

// The run's status line as the next frame shows it, and in the language chosen later.
function runStatus(words) {
  run.status = words();
  said.runStatus = words;
}

function onRunStart(e) {
  if (!run) return;
  run.total = e.total;
  run.startedAt = performance.now();
  run.paceMs = (e.paceMinMs + e.paceMaxMs) / 2;
  run.enterToEnter = e.paceEnterToEnter === true;
  scheduleRender(run);
}

function onRunContact(e) {
  if (!run) return;
  run.total = e.total;
  runStatus(() => actionText[lang].sending(e));
  scheduleRender(run);
}

function onRunResult(e) {
  if (!run) return;
  run.total = e.total;
  run.done += 1;
  run.rows.push(resultRow(e));
  scheduleRender(run);
}

// A wait is part of the run: bar, results and Stop stay; the next contact's line replaces it.
function onRunWait(e) {
  if (!run || !actionText[lang].waits[e.kind]) return;
  runStatus(() => actionText[lang].waits[e.kind](clockWords(e.until), e.cap));
  scheduleRender(run);
}

function onRunEta(e) {
  if (!run) return;
  run.estimate = {ms: e.ms, waits: e.waits === true};
  scheduleRender(run);
}

function onRunEnd(e) {
  if (!run) return;
  run.ended = true;
  runStatus(() => actionText[lang].ended(e));
  scheduleRender(run);
  byId("btnStop").disabled = true;
  byId("btnRetry").hidden = e.notSent + e.notReached === 0;
  byId("btnRetryUncertain").hidden = !(e.uncertain > 0);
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
  if ((await app.IsLoggedIn()) === false) return app.Alert(actionText[lang].noSession, lang);
  await runOn(() => app.RetryUnsent());
}

// Those that may have had the message go again only when the user says so twice.
async function retryUncertain() {
  const app = window.backend.App;
  if ((await app.Confirm(actionText[lang].retryUncertainQuestion, lang)) !== true) return;
  if ((await app.IsLoggedIn()) === false) return app.Alert(actionText[lang].noSession, lang);
  await runOn(() => app.RetryIncludingUncertain());
}

async function exportResults() {
  try {
    const path = await window.backend.App.ExportResults(lang);
    if (path) say("exportStatus", () => actionText[lang].answers.exported({path}));
  } catch (err) {
    say("exportStatus", () => failure(err));
  }
}

// The bar's width and text, and the same for assistive technology.
function setProgress(bar, percent, text = percent + "%") {
  bar.style.width = percent + "%";
  bar.textContent = text;
  bar.setAttribute("aria-valuenow", String(percent));
  bar.setAttribute("aria-valuetext", text);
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

// A button is disabled while its own call runs, and Send and Login while a run goes (a new login
// would end the browser the run types into); whichever ends first leaves the other in force.
var busyButtons = new Set();
var kRunHolds = ["btnSend", "btnLogin"];
function refreshButton(id) {
  const button = byId(id);
  button.disabled = busyButtons.has(id) || (run !== null && kRunHolds.includes(id));
  // Busy only for its own call: a button held by a run is merely unavailable.
  if (busyButtons.has(id)) button.setAttribute("aria-busy", "true");
  else button.removeAttribute("aria-busy");
}

function wrapButton(buttonId, handler) {
  const button = byId(buttonId);
  if (!button) return;
  button.onclick = async () => {
    busyButtons.add(buttonId);
    refreshButton(buttonId);
    const box = button.getBoundingClientRect();
    const spinner = buildSpinner(box.left + box.width / 2, box.top + box.height / 2);
    document.body.appendChild(spinner);
    try {
      await handler();
    } catch (err) {
      console.error(err);
    }
    spinner.remove();
    busyButtons.delete(buttonId);
    refreshButton(buttonId);
  };
}

// What the page does with each event the back end sends: one entry for every name the bridge lists.
var eventHandlers = {
  "import:progress": onImportProgress,
  "run:contact": onRunContact,
  "run:end": onRunEnd,
  "run:eta": onRunEta,
  "run:result": onRunResult,
  "run:start": onRunStart,
  "run:wait": onRunWait,
};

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
  wrapButton("btnRetryUncertain", retryUncertain);
  wrapButton("btnResume", resumeRun);
  wrapButton("btnDiscard", discardRun);
  wrapButton("btnForget", forgetLogin);
  byId("btnStop").onclick = stopSending;
  byId("messageInput").addEventListener("input", schedulePreview);
  byId("btnPrevContact").onclick = () => movePreview(-1);
  byId("btnNextContact").onclick = () => movePreview(1);
  byId("paceSelect").onchange = () => saveSettings().catch(console.error);
  for (const id of ["paceMin", "paceMax", "dailyLimit", "hoursEnabled", "hoursFrom", "hoursTo",
                    "restAfter", "restMinutes", "waitAtLimit", "startAt"])
    byId(id).onchange = () => saveSettings().catch(console.error);
  byId("rememberLogin").onchange = () => rememberChanged().catch(console.error);
  byId("regionSelect").onchange = () => regionChanged().catch(console.error);
  try {
    for (const name of window.backend.Events.names) {
      if (eventHandlers[name]) window.backend.Events.On(name, eventHandlers[name]);
      else console.error("no handler for the event " + name);
    }
  } catch (err) {
    console.error(err); // outside the shell: the page still renders, runs show no progress
  }
  // What the program kept from before: settings, and a run that did not finish.
  loadSettings().catch(console.error);
  refreshLastRun().catch(console.error);
  renderPreview();
});
