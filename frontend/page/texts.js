// Every text the page shows, one table per language. An element's text: its id in textKeys and
// its text under that id in both i18n tables. A message the controller shows: an entry in both
// actionText tables (a function when it takes values).
var i18n = {
  zh: {
    home: "官网地址",
    title: "📤 Morvel 群发助手",
    step1: "步骤 1️⃣：导入联系人",
    step2: "步骤 2️⃣：填写消息模板",
    step3: "步骤 3️⃣：扫码登录 WhatsApp",
    step4: "步骤 4️⃣：开始发送",
    importInfo: "📌 CSV 格式：每行包含 姓名,手机号",
    msgTip: "使用占位符 {{name}} 自动替换联系人姓名：",
    sendTip: "✅ 请确认已登录 WhatsApp 并关闭弹窗",
    btnImport: "📁 选择联系人 CSV 文件",
    btnLogin: "📱 打开扫码页面",
    btnSend: "🚀 开始群发",
    loginStatus: "📌 登录后请关闭 WhatsApp 弹出的更新窗口",
    btnStop: "⏹ 停止发送",
    btnRetry: "🔁 重发未成功的联系人",
    btnExport: "💾 导出发送结果",
    messageInput: "你好,{{name}}!",
  },
  en: {
    home: "Official website",
    title: "📤 Morvel Bulk Messenger",
    step1: "Step 1️⃣: Import Contacts",
    step2: "Step 2️⃣: Write Message Template",
    step3: "Step 3️⃣: Login to WhatsApp",
    step4: "Step 4️⃣: Start Sending",
    importInfo: "📌 CSV format: name,phone per line",
    msgTip: "Use {{name}} placeholder to auto-fill name:",
    sendTip: "✅ Ensure you’re logged in & closed any WhatsApp popups",
    btnImport: "📁 Select CSV File",
    btnLogin: "📱 Open QR Code Login",
    btnSend: "🚀 Start Sending",
    loginStatus: " 📌 Close the update window pop-up on WhatsApp after logging in",
    btnStop: "⏹ Stop Sending",
    btnRetry: "🔁 Retry Unsent Contacts",
    btnExport: "💾 Export Results",
    messageInput: "hello,{{name}}!",
  },
};

// The page's own messages; back-end texts arrive already written and are shown as they are.
var actionText = {
  zh: {
    fileChosen: "📦 已选择文件：",
    imported: (n) => "✅ 已成功导入 " + n + " 个联系人",
    noFile: "请先选择联系人文件",
    noContacts: "联系人列表为空",
    noMessage: "请先填写消息模板",
    noPlaceholder: "⚠️ 模板中未包含 {{name}} 占位符，是否继续发送？",
    noSession: "请先扫码登录 WhatsApp！",
    starting: "📤 正在开始发送消息...\n",
    sending: (e) => "📨 正在发送给 " + e.name + " (" + e.phone + ")（第 " + e.index + "/" +
                    e.total + " 个）",
    ended: (e) => "已发送 " + e.sent + " 个，未发送 " + e.notSent + " 个，未处理 " +
                  e.notReached + " 个",
    exported: "✅ 已导出到：",
    reasons: {
      chat_failed: "加载聊天失败",
      typing_failed: "输入消息失败",
      incomplete: "消息未能完整输入，未发送",
      still_in_box: "消息仍在输入框中，未能发出",
      box_missing: "发送后找不到聊天输入框",
      unconfirmed: "无法确认是否发出",
      browser_lost: "浏览器已关闭或失去连接，请重新扫码登录",
    },
  },
  en: {
    fileChosen: "📦 Selected file: ",
    imported: (n) => "✅ Imported " + n + " contacts successfully",
    noFile: "Please select contact file",
    noContacts: "No contacts loaded",
    noMessage: "Please enter message",
    noPlaceholder: "⚠️ No {{name}} placeholder. Continue?",
    noSession: "Please login to WhatsApp first",
    starting: "📤 Starting to send messages...\n",
    sending: (e) => "📨 Sending to " + e.name + " (" + e.phone + ") (" + e.index + "/" +
                    e.total + ")",
    ended: (e) => "Sent " + e.sent + ", not sent " + e.notSent + ", not reached " +
                  e.notReached,
    exported: "✅ Exported to: ",
    reasons: {
      chat_failed: "Could not load the chat",
      typing_failed: "Could not type the message",
      incomplete: "The message could not be typed in full, not sent",
      still_in_box: "The message is still in the input box, not sent",
      box_missing: "The chat input box was gone after sending",
      unconfirmed: "Could not confirm the message was sent",
      browser_lost: "The browser was closed or lost its connection, please log in again",
    },
  },
};

var textKeys = ["home", "title", "step1", "step2", "step3", "step4", "importInfo", "msgTip",
                "sendTip", "btnImport", "btnLogin", "btnSend", "loginStatus", "btnStop", "btnRetry",
                "btnExport"];
