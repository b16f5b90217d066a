#include "app/app.h"
#include "app/internal.h"

#include <cstdio>
#include <random>
#include <thread>

namespace morvel::app {

using namespace std::chrono_literals;

namespace {

constexpr auto kQueryLimit = 10s;

// Lines go out one at a time and at once, so a user watching the terminal sees each contact as
// it starts even when stdout is a pipe.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::chrono::milliseconds drawPause() {
  thread_local std::mt19937 rng{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, 1199);
  return std::chrono::milliseconds(800 + extra(rng));
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string hostOf(std::string_view url) {
  if (auto p = url.find("://"); p != std::string_view::npos)
    url.remove_prefix(p + 3);
  return std::string(url.substr(0, url.find('/')));
}

// Lines the typing script puts into the box, for checking afterwards that they left it.
std::vector<std::string> typedLines(const std::string& message) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos)
      end = message.size();
    std::string line = message.substr(start, end - start);
    if (line.find_first_not_of(" \t\r\f\v") != std::string::npos)
      lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// After Enter the web client empties the box; text still in it was not sent.
constexpr std::string_view kBoxStillHolds = R"JS(function (lines) {
  const main = document.querySelector("#main");
  const box = main ? main.querySelector("div[contenteditable='true']") : null;
  if (!box) {
    return "missing";
  }
  const text = box.textContent.replace(/\u00a0/g, " ");
  return lines.some((line) => text.includes(line.trim())) ? "held" : "sent";
})JS";

// Sent when the message left the box, else why it is not counted as sent.
Outcome checkSent(browser::Page& page, const std::string& message) {
  try {
    const auto state =
        page.evaluateScript(kBoxStillHolds, nlohmann::json::array({typedLines(message)}));
    if (state == "sent")
      return {};
    if (state == "missing")
      return {"box_missing", ""};
    return {"still_in_box", ""};
  } catch (const std::exception& e) {
    return {"unconfirmed", e.what()};
  }
}

} // namespace

std::string applyTemplate(std::string_view messageTemplate, std::string_view name) {
  static constexpr std::string_view kPlaceholder = "{{name}}";
  std::string out;
  out.reserve(messageTemplate.size());
  for (;;) {
    const auto p = messageTemplate.find(kPlaceholder);
    out.append(messageTemplate.substr(0, p));
    if (p == std::string_view::npos)
      return out;
    out.append(name);
    messageTemplate.remove_prefix(p + kPlaceholder.size());
  }
}

std::string sendAddress(std::string_view webClientUrl, std::string_view phone) {
  if (phone.starts_with('+'))
    phone.remove_prefix(1);
  std::string out(webClientUrl);
  out += "/send?phone=";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : phone) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string chatLinkSelector(std::string_view webClientUrl) {
  std::string needle = hostOf(webClientUrl) + "/send";
  std::string quoted;
  for (char c : needle) {
    if (c == '"' || c == '\\')
      quoted += '\\';
    quoted += c;
  }
  return "a[href*=\"" + quoted + "\"]";
}

std::vector<Unsent> sendMessages(browser::Page page, const std::vector<Contact>& contacts,
                                 const std::string& messageTemplate, std::string_view webClientUrl,
                                 const SendHooks& hooks) {
  const auto pause = [&hooks] {
    const auto d = drawPause();
    if (hooks.pause)
      hooks.pause(d);
    else
      std::this_thread::sleep_for(d);
  };
  const std::string linkSelector = chatLinkSelector(webClientUrl);
  std::vector<Unsent> unsent;
  const std::size_t total = contacts.size();
  std::size_t index = 0;
  auto finish = [&](const Contact& c, Outcome outcome) {
    if (!outcome.sent()) {
      printLine("❌ " + reasonLine(outcome) + "\n");
      unsent.push_back({c, outcome});
    }
    if (hooks.onResult)
      hooks.onResult(index, total, c, outcome);
  };

  for (; index < total; ++index) {
    if (hooks.stop && hooks.stop->load())
      break;
    const auto& contact = contacts[index];
    if (hooks.onContact)
      hooks.onContact(index, total, contact);
    printLine("📨 发送给 " + contact.Name + " (" + contact.Phone + ")\n");
    page.navigate(sendAddress(webClientUrl, contact.Phone));
    page.waitLoad();

    // Some client versions show an intermediate page with a link into the chat.
    {
      auto limited = page.withTimeout(kQueryLimit);
      std::optional<browser::Element> link;
      try {
        link = limited.findElement(linkSelector);
      } catch (const browser::Error&) {
      }
      if (link) {
        limited.clickElement(*link);
        page.waitLoad();
      }
    }

    try {
      page.withTimeout(kQueryLimit).findElement("#main");
    } catch (const browser::Error& e) {
      finish(contact, {"chat_failed", e.what()});
      continue;
    }

    const std::string message = applyTemplate(messageTemplate, contact.Name);
    const std::string typingError = inputText(page, message);
    pause();
    try {
      page.pressKey("Enter");
    } catch (const browser::Error&) {
      // The check below tells whether the message left.
    }
    pause();

    if (!typingError.empty()) {
      finish(contact, {"typing_failed", typingError});
      continue;
    }
    finish(contact, checkSent(page, message));
  }
  return unsent;
}

std::string summarize(std::size_t total, const std::vector<Unsent>& unsent) {
  if (unsent.empty())
    return "✅ 所有消息已发送完毕";
  std::string out = "❌ " + std::to_string(total) + " 个联系人中有 " +
                    std::to_string(unsent.size()) + " 个未发送成功：";
  for (const auto& u : unsent)
    out += "\n" + u.contact.Name + " (" + u.contact.Phone + "): " + reasonLine(u.outcome);
  return out;
}

} // namespace morvel::app
