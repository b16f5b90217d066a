// The page's one road to the back end. Each member looks the shell's binding up at call time, so
// the module can load before (or without) the shell and fail only when actually used.

function Alert(arg1) {
  return window.morvel.bindings.App.Alert(arg1);
}

function Confirm(arg1) {
  return window.morvel.bindings.App.Confirm(arg1);
}

function DiscardRun() {
  return window.morvel.bindings.App.DiscardRun();
}

function ExportResults() {
  return window.morvel.bindings.App.ExportResults();
}

function ForgetLogin() {
  return window.morvel.bindings.App.ForgetLogin();
}

function ImportProblems() {
  return window.morvel.bindings.App.ImportProblems();
}

function IsLoggedIn() {
  return window.morvel.bindings.App.IsLoggedIn();
}

function LastRun() {
  return window.morvel.bindings.App.LastRun();
}

function LoadContactsOnly(arg1) {
  return window.morvel.bindings.App.LoadContactsOnly(arg1);
}

function LoginWhatsApp() {
  return window.morvel.bindings.App.LoginWhatsApp();
}

function OpenWebsite() {
  return window.morvel.bindings.App.OpenWebsite();
}

function ResumeRun() {
  return window.morvel.bindings.App.ResumeRun();
}

function RetryIncludingUncertain() {
  return window.morvel.bindings.App.RetryIncludingUncertain();
}

function RetryUnsent() {
  return window.morvel.bindings.App.RetryUnsent();
}

function SaveSettings(arg1) {
  return window.morvel.bindings.App.SaveSettings(arg1);
}

function SelectCSVFile() {
  return window.morvel.bindings.App.SelectCSVFile();
}

function Send(arg1, arg2) {
  return window.morvel.bindings.App.Send(arg1, arg2);
}

function Settings() {
  return window.morvel.bindings.App.Settings();
}

function StopSending() {
  return window.morvel.bindings.App.StopSending();
}

// Shaped like a module namespace so callers cannot tell it from `import * as App`.
const App = Object.create(null);
for (const fn of [Alert, Confirm, DiscardRun, ExportResults, ForgetLogin, ImportProblems, IsLoggedIn, LastRun, LoadContactsOnly, LoginWhatsApp, OpenWebsite, ResumeRun, RetryIncludingUncertain, RetryUnsent, SaveSettings, SelectCSVFile, Send, Settings, StopSending]) {
  Object.defineProperty(App, fn.name, {value: fn, enumerable: true, writable: false});
}
Object.defineProperty(App, Symbol.toStringTag, {value: "Module"});
Object.freeze(App);

// Events the back end sends while it works; like the calls, the shell is looked up when used.
function On(name, callback) {
  return window.morvel.events.on(name, callback);
}

const Events = Object.create(null);
Object.defineProperty(Events, "On", {value: On, enumerable: true, writable: false});
Object.defineProperty(Events, Symbol.toStringTag, {value: "Module"});
Object.freeze(Events);

window.backend = {App, Events};
