/*
 * Keeps the program's own wording in Chinese and English as constant tables and picks from them by
 * language, "zh" or anything else. dialogWords() hands out one whole set by reference, while
 * reasonText() looks a single code up. Nothing here changes at run time, so calls need no lock or
 * order.
 */
#include "app/words.h"

#include "app/internal.h"

#include <utility>

namespace morvel::app {

namespace {

// The initializers must keep the order of the fields in DialogWords; one left out would compile
// and show as an empty word.
constexpr DialogWords kChinese{
    .notice = "提示",
    .confirm = "确认操作",
    .proceed = "继续",
    .cancel = "取消",
    .openTitle = "选择联系人 CSV 文件",
    .saveTitle = "导出发送结果",
    .csvFiles = "CSV 文件",
    .contactLists = "联系人表格",
};

constexpr DialogWords kEnglish{
    .notice = "Notice",
    .confirm = "Confirm",
    .proceed = "Continue",
    .cancel = "Cancel",
    .openTitle = "Select Contact File",
    .saveTitle = "Export Results",
    .csvFiles = "CSV Files",
    .contactLists = "Contact lists",
};

struct ReasonWords {
  std::string_view code, zh, en;
};

// The same words as the page's (texts.js `reasons`): the export says what the page said.
constexpr ReasonWords kReasons[] = {
    {kChatFailed, "加载聊天失败", "Could not load the chat"},
    {kTypingFailed, "输入消息失败", "Could not type the message"},
    {kIncomplete, "消息未能完整输入，未发送", "The message could not be typed in full, not sent"},
    {kStillInBox, "消息仍在输入框中，未能发出", "The message is still in the input box, not sent"},
    {kBoxMissing, "发送后找不到聊天输入框", "The chat input box was gone after sending"},
    {kUnconfirmed, "无法确认是否发出", "Could not confirm the message was sent"},
    {kBrowserLost, "浏览器已关闭或失去连接，请重新扫码登录",
     "The browser was closed or lost its connection, please log in again"},
    {kDuplicate, "重复的联系人，已跳过", "Duplicate contact, skipped"},
    {kEmptyMessage, "消息为空，未发送", "The message is empty, not sent"},
    {kSentRecently, "24 小时内已发送过相同的消息，已跳过",
     "Same message already sent in the last 24 hours, skipped"},
    {kInvalidNumber, "不是有效的电话号码", "Not a valid phone number"},
    {kSpreadsheetNumber, "像是被表格软件改成了科学计数法，请把号码列设为文本后重新导出",
     "Looks like a spreadsheet turned it into scientific notation; format the number column as "
     "text and export again"},
    {kNotMobile, "不是手机号码", "Not a mobile number"},
    {kAmbiguous, "没有国家码，无法确定是哪个号码",
     "No country code: cannot tell which number it is"},
    {kMissingField, "缺少 {{x}} 的内容", "No value for {{x}}"},
};

} // namespace

// A code without an entry comes back unchanged, and that view lives only as long as the caller's
// string, unlike the table's words. The {{x}} in the missing-field words is returned as it stands,
// for the caller to fill in.
std::string_view reasonText(std::string_view code, std::string_view lang) {
  for (const auto& r : kReasons)
    if (r.code == code)
      return lang == "zh" ? r.zh : r.en;
  return code;
}

const DialogWords& dialogWords(std::string_view lang) {
  return lang == "zh" ? kChinese : kEnglish;
}

} // namespace morvel::app
