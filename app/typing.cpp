#include "app/internal.h"

#include <vector>

namespace morvel::app {

// Shift+Enter breaks the line inside the box; a plain Enter (pressed by the send loop) sends.
// The break follows every line but the last of the split list, typed or not, so blank lines
// between typed lines add none of their own.
const std::string kTypingScript = withChatBox(R"JS(async function (message) {
  const lines = message.split(/\n/);
  const box = document.querySelector(CHAT_BOX);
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
})JS");

std::string withChatBox(std::string_view script) {
  return "(function (CHAT_BOX) { return " + std::string(script) + "; })(" +
         nlohmann::json(kChatBoxSelector).dump() + ")";
}

void typeMessage(browser::Page& page, const std::string& message) {
  page.evaluateScript(kTypingScript, nlohmann::json::array({message}));
}

namespace {

// One code point from `s` at `i`, advancing `i`; an invalid byte comes back as itself (no space).
char32_t nextCodePoint(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i++]);
  const int extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  char32_t c = extra == 3 ? b & 0x07 : extra == 2 ? b & 0x0F : extra == 1 ? b & 0x1F : b;
  for (int k = 0; k < extra; ++k) {
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
      return b;
    c = (c << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return c;
}

// JavaScript's WhiteSpace and LineTerminator, what String.prototype.trim() removes.
bool isJsSpace(char32_t c) {
  switch (c) {
  case 0x09:
  case 0x0A:
  case 0x0B:
  case 0x0C:
  case 0x0D:
  case 0x20:
  case 0xA0:
  case 0x1680:
  case 0x2028:
  case 0x2029:
  case 0x202F:
  case 0x205F:
  case 0x3000:
  case 0xFEFF:
    return true;
  default:
    return c >= 0x2000 && c <= 0x200A;
  }
}

} // namespace

bool isBlankLine(std::string_view line) {
  for (std::size_t i = 0; i < line.size();)
    if (!isJsSpace(nextCodePoint(line, i)))
      return false;
  return true;
}

std::string expectedBoxText(std::string_view message) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto end = message.find('\n', start);
    lines.push_back(message.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos)
      break;
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (isBlankLine(lines[i]))
      continue;
    out += lines[i];
    if (i + 1 < lines.size())
      out += '\n';
  }
  // No-break spaces read as spaces (built afresh: an in-place replace trips GCC's -Wrestrict).
  std::string plain;
  plain.reserve(out.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (out.compare(k, 2, "\u00a0") == 0) {
      plain += ' ';
      ++k;
    } else {
      plain += out[k];
    }
  }
  return plain;
}

} // namespace morvel::app
