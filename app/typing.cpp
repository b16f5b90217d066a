#include "app/internal.h"

namespace morvel::app {

// Shift+Enter breaks the line inside the box; a plain Enter (pressed by the send loop) sends.
// The break follows every line but the last of the split list, typed or not, so blank lines
// between typed lines add none of their own.
const std::string_view kTypingScript = R"JS(async function (message) {
  const lines = message.split(/\n/);
  const main = document.querySelector("#main");
  const box = main ? main.querySelector("div[contenteditable='true']") : null;
  if (!box) {
    throw new Error("未打开聊天窗口");
  }
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.trim() === "") {
      continue;
    }
    box.focus();
    document.execCommand("insertText", false, line);
    box.dispatchEvent(new Event("input", { bubbles: true }));
    if (i < lines.length - 1) {
      box.dispatchEvent(new KeyboardEvent("keydown", {
        key: "Enter", code: "Enter", keyCode: 13, which: 13, shiftKey: true, bubbles: true,
      }));
    }
    await new Promise((resolve) => setTimeout(resolve, 100 + Math.random() * 200));
  }
  return true;
})JS";

std::string inputText(browser::Page& page, const std::string& message) {
  try {
    page.evaluateScript(kTypingScript, nlohmann::json::array({message}));
    return {};
  } catch (const std::exception& e) {
    return e.what();
  }
}

} // namespace morvel::app
