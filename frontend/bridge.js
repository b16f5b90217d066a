// The page's one road to the back end. Each member looks the shell's binding up at call time, so
// the module can load before (or without) the shell and fail only when actually used.

function Alert(arg1) {
  return window.morvel.bindings.App.Alert(arg1);
}

function Confirm(arg1) {
  return window.morvel.bindings.App.Confirm(arg1);
}

function IsLoggedIn() {
  return window.morvel.bindings.App.IsLoggedIn();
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

function SelectCSVFile() {
  return window.morvel.bindings.App.SelectCSVFile();
}

function Send(arg1, arg2) {
  return window.morvel.bindings.App.Send(arg1, arg2);
}

// Shaped like a module namespace so callers cannot tell it from `import * as App`.
const App = Object.create(null);
for (const fn of [Alert, Confirm, IsLoggedIn, LoadContactsOnly, LoginWhatsApp, OpenWebsite,
                  SelectCSVFile, Send]) {
  Object.defineProperty(App, fn.name, {value: fn, enumerable: true, writable: false});
}
Object.defineProperty(App, Symbol.toStringTag, {value: "Module"});
Object.freeze(App);

window.backend = {App};
