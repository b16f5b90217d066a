// Every text the page shows, one table per language. An element's text: its id in textKeys and
// its text under that id in both i18n tables. A message the controller shows: an entry in both
// actionText tables (a function when it takes values).
var i18n = {
  zh: {
    home: "官网地址",
    title: "📤 Morvel 群发助手",
    documentTitle: "Morvel 群发助手",
    progressLabel: "发送进度",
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
    rememberLoginLabel: "在本机记住登录",
    btnForget: "🚪 退出并删除登录",
    btnRetryUncertain: "🔁 也重发无法确认的联系人",
    btnResume: "▶ 继续未完成的群发",
    btnDiscard: "🗑 放弃这次群发",
    paceLabel: "发送间隔",
    paceFast: "快速（0.8–2 秒）",
    paceCareful: "稳妥（15–45 秒）",
    paceCustomOption: "自定义",
    paceHint: "稳妥和自定义是从一条消息发出到下一条发出的时间；快速是每条消息前后各停一次。" +
              "间隔越短、越整齐，账号被限制的风险越高",
    dailyLimitLabel: "每日上限（条，0 为不限）",
    paceMin: "最短秒数",
    paceMax: "最长秒数",
    regionLabel: "没有国家码的号码属于",
    regionNone: "不推断（按国际号码读）",
    hoursEnabledLabel: "只在每天的这个时段发送",
    hoursFromLabel: "从",
    hoursToLabel: "到",
    restAfterLabel: "连续发送多少条后休息（0 为不休息）",
    restMinutesLabel: "休息分钟数",
    waitAtLimitLabel: "达到每日上限后，等到可以发送时自动继续",
    startAtLabel: "定时开始（可不填）",
    previewTitle: "👀 预览",
    btnPrevContact: "‹ 上一位",
    btnNextContact: "下一位 ›",
  },
  en: {
    home: "Official website",
    title: "📤 Morvel Bulk Messenger",
    documentTitle: "Morvel Bulk Messenger",
    progressLabel: "Sending progress",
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
    rememberLoginLabel: "Remember login on this computer",
    btnForget: "🚪 Log Out and Forget",
    btnRetryUncertain: "🔁 Also Retry Uncertain Contacts",
    btnResume: "▶ Resume the Unfinished Run",
    btnDiscard: "🗑 Discard This Run",
    paceLabel: "Pause between messages",
    paceFast: "Fast (0.8–2 s)",
    paceCareful: "Careful (15–45 s)",
    paceCustomOption: "Custom",
    paceHint: "Careful and Custom: the time from one message going out to the next. Fast: a pause " +
              "before and after each message. Shorter, more regular pauses make a ban more likely",
    dailyLimitLabel: "Daily limit (messages, 0 = none)",
    paceMin: "Minimum seconds",
    paceMax: "Maximum seconds",
    regionLabel: "Numbers without a country code are in",
    regionNone: "None (read as international)",
    hoursEnabledLabel: "Send only between these hours each day",
    hoursFromLabel: "From",
    hoursToLabel: "To",
    restAfterLabel: "Messages before a rest (0 = never)",
    restMinutesLabel: "Rest minutes",
    waitAtLimitLabel: "At the daily limit, wait and go on by itself",
    startAtLabel: "Start at (optional)",
    previewTitle: "👀 Preview",
    btnPrevContact: "‹ Previous",
    btnNextContact: "Next ›",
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
    reasons: {
      chat_failed: "加载聊天失败",
      typing_failed: "输入消息失败",
      incomplete: "消息未能完整输入，未发送",
      still_in_box: "消息仍在输入框中，未能发出",
      box_missing: "发送后找不到聊天输入框",
      unconfirmed: "无法确认是否发出",
      browser_lost: "浏览器已关闭或失去连接，请重新扫码登录",
      duplicate: "重复的联系人，已跳过",
      empty_message: "消息为空，未发送",
      invalid: "不是有效的电话号码",
      spreadsheet: "像是被表格软件改成了科学计数法，请把号码列设为文本后重新导出",
      not_mobile: "不是手机号码",
      sent_recently: "24 小时内已发送过相同的消息，已跳过",
      ambiguous: "没有国家码，无法确定是哪个号码",
      missing_field: "缺少 {{x}} 的内容",
    },
    // The first row's titles, the fields they give the template, and the preview.
    titlesLine: (titles) => "📋 第一行是列名：" + titles.join("、"),
    ignoredTitle: (t) => "⚠️ 列名「" + t + "」重复，这一列已忽略",
    columnsTip: (fields) => "可用的列：" + fields.map((f) => "{{" + f + "}}").join("、"),
    unknownField: (f) => "模板中的 {{" + f + "}} 不是表格中的列名",
    previewWho: (i, n, name, phone) => "第 " + i + " / " + n + " 位：" + name + "（" + phone + "）",
    previewMissing: (k) => "⚠️ " + k + " 个联系人缺少模板用到的内容，将跳过",
    previewNoList: "导入联系人后，这里显示每个人将收到的消息",
    // Details are shown as the program gave them.
    detail: (reason, d) => d,
    problemsHead: (k) => "⚠️ " + k + " 个号码有问题，发送时将跳过：",
    problemLine: (line, name, phone, reason) =>
      (line ? "第 " + line + " 行 " : "") + name + "：" + phone + " — " + reason,
    ambiguousNumber: (a, b) => "没有国家码，可能是 " + a + " 也可能是 " + b + "，请加上 + 和国家码",
    duplicateOf: (m) => (m ? "与第 " + m + " 行号码重复" : "与前面的号码重复"),
    more: (r) => "…还有 " + r + " 个",
    checking: (d, t) => "⏳ 正在检查号码：" + d + "/" + t,
    uncertainRow: (name, phone) => "⚠️ " + name + " (" + phone + ")：无法确认是否发出，未重发",
    resume: (r) => "⚠️ 上次群发未完成：" + r.total + " 个联系人中已发送 " + r.sent + " 个，" +
                   r.uncertain + " 个无法确认是否发出，" + r.left + " 个未处理",
    retryUncertainQuestion: "⚠️ 无法确认的联系人可能已经收到消息，再发一次可能重复。是否继续？",
    eta: (h, m) => "⏳ 预计还需约 " + (h > 0 ? h + " 小时 " : "") + m + " 分",
    etaDays: (d, h) => "⏳ 预计还需约 " + d + " 天 " + h + " 小时",
    // Why a run waits and until when ({time} from clockWords).
    waits: {
      start: (time) => "⏳ 将于 " + time + " 开始",
      hours: (time) => "⏳ 不在发送时段，将于 " + time + " 继续",
      rest: (time) => "☕ 休息中，将于 " + time + " 继续",
      limit: (time, cap) => "⏳ 已达到每日上限 " + cap + " 条，将于 " + time + " 继续",
    },
    resumeWaiting: (time) => "（等待中，将于 " + time + " 继续）",
    // A time on another day than today: month 0–11, day of the month.
    onDay: (month, day, hhmm) => month + 1 + "月" + day + "日 " + hhmm,
    answers: {
      all_sent: () => "✅ 所有消息已发送完毕",
      some_not_sent: (a) => "❌ " + a.total + " 个联系人中有 " + a.failed + " 个未发送成功" +
                            (a.uncertain > 0 ? "（其中 " + a.uncertain + " 个无法确认是否发出）" : "") + "：",
      browser_lost: (a) => "❌ 浏览器已关闭或失去连接，请重新扫码登录" +
                           (a.detail ? ": " + a.detail : "") + "\n❌ " + a.total +
                           " 个联系人中已发送 " + a.sent + " 个，" + a.failed + " 个未发送成功，" +
                           a.left + " 个未处理",
      stopped: (a) => "⏹ 已停止：" + a.total + " 个联系人中已发送 " + a.sent + " 个，" + a.failed +
                      " 个未发送成功，" + a.left + " 个未处理",
      daily_limit: (a) => "⏸ 已达到每日上限 " + a.limit + " 条：" + a.left + " 个未处理，可稍后继续",
      failure_streak: () => "⏸ 连续 5 个联系人的聊天未能打开，已暂停：可能已退出登录、网络中断或网页已改版。检查后可继续",
      busy: () => "❌ 已有一次群发正在进行，请等待它结束后再开始",
      no_session: () => "❌ 请先扫码登录",
      load_failed: (a) => "❌ 加载联系人失败: " + a.detail,
      file_changed: () => "⚠️ 联系人文件在导入后已被修改，请重新导入",
      nothing_to_retry: () => "❌ 没有需要重发的联系人",
      nothing_to_resume: () => "❌ 没有未完成的群发",
      template_too_long: (a) => "❌ 消息模板太长：最多 " + a.maxLines + " 行、" + a.maxChars + " 个字符",
      discarded: () => "",
      exported: (a) => "✅ 已导出到：" + a.path,
      cancelled: () => "",
      nothing_to_export: () => "❌ 还没有可导出的发送结果",
      export_failed: (a) => "❌ 导出失败: " + a.detail,
      export_symlink: (a) => "❌ 导出失败: " + a.detail + " 是一个符号链接，为安全起见未覆盖",
      dialog_failed: (a) => "❌ 无法显示对话框: " + a.detail,
      no_journal: (a) => "❌ 发送记录不可用：" + a.path + "（" + journalReason("zh", a) +
                         "）。为避免重复发送，修复前不能群发",
      journal_unavailable: (a) => "❌ 发送记录不可用：" + a.path + "（" + journalReason("zh", a) +
                                  "）。为避免重复发送，修复前不能群发",
      journal_write_failed: (a) => "❌ 无法写入发送记录（" + a.detail + "），已停止发送，" +
                                   "未发出的联系人可在修复后继续",
      unfinished_run: (a) => "⚠️ 上次群发还有 " + a.left + " 个联系人未处理，请先继续或放弃这次群发",
      forgotten: () => "✅ 已退出，本机保存的登录已删除",
      forget_failed: (a) => "❌ 无法删除保存的登录：" + a.detail,
      pace_range: () => "❌ 最短和最长秒数须在 0.5 到 3600 之间",
      pace_order: () => "❌ 最短秒数不能大于最长秒数",
      limit_invalid: () => "❌ 每日上限须为 0 或正整数",
      settings_invalid: () => "❌ 设置无效",
      region_invalid: () => "❌ 不认识这个地区",
      hours_invalid: () => "❌ 请填写发送时段的开始和结束时间",
      hours_equal: () => "❌ 发送时段的开始和结束时间不能相同",
      rest_invalid: (a) => (a.field === "rest.minutes" ? "❌ 休息分钟数" : "❌ 休息前的条数") +
                           "须为 " + a.min + " 到 " + a.max + " 之间的整数",
      start_invalid: () => "❌ 定时开始的日期和时间无效",
      saved: () => "",
      login_started: () => "✅ 请扫码登录 WhatsApp Web，登录后注意关闭更新弹窗",
      login_during_run: () => "❌ 正在群发：请等它结束或先停止，再重新登录",
      launch_failed: (a) => "❌ 无法启动浏览器: " + a.detail,
      profile_in_use: (a) => "❌ 保存的登录（" + a.detail + "）正被另一个 Morvel 使用，请先退出那一个",
      file_too_large: () => "❌ 文件超过 1 GiB，无法导入",
      sheet_file_too_large: () => "❌ 表格文件超过 100 MiB，无法导入",
      sheet_too_large: () => "❌ 表格太大（解压后超过 1 GiB，或超过 1,000,000 行），无法导入",
      sheet_damaged: (a) => "❌ 表格文件已损坏，无法读取" + (a.detail ? "：" + a.detail : ""),
      sheet_encrypted: () => "❌ 表格有密码保护，请去掉密码后再导入",
      sheet_unknown: () => "❌ 不是能读取的联系人文件：请选择 CSV、.xlsx 或 .ods 文件",
      unknown_field: (a) => "❌ 模板中的 {{" + a.field + "}} 不是表格中的列名",
      no_list: () => "",
      call_failed: (a) => "❌ 操作失败: " + a.detail,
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
    reasons: {
      chat_failed: "Could not load the chat",
      typing_failed: "Could not type the message",
      incomplete: "The message could not be typed in full, not sent",
      still_in_box: "The message is still in the input box, not sent",
      box_missing: "The chat input box was gone after sending",
      unconfirmed: "Could not confirm the message was sent",
      browser_lost: "The browser was closed or lost its connection, please log in again",
      duplicate: "Duplicate contact, skipped",
      empty_message: "The message is empty, not sent",
      invalid: "Not a valid phone number",
      spreadsheet: "Looks like a spreadsheet turned it into scientific notation; format the " +
                   "number column as text and export again",
      not_mobile: "Not a mobile number",
      sent_recently: "Same message already sent in the last 24 hours, skipped",
      ambiguous: "No country code: cannot tell which number it is",
      missing_field: "No value for {{x}}",
    },
    titlesLine: (titles) => "📋 The first row names the columns: " + titles.join(", "),
    ignoredTitle: (t) => "⚠️ The title “" + t + "” is used twice; that column is ignored",
    columnsTip: (fields) => "Columns you can use: " + fields.map((f) => "{{" + f + "}}").join(", "),
    unknownField: (f) => "{{" + f + "}} in the template is not a column of the list",
    previewWho: (i, n, name, phone) => i + " of " + n + ": " + name + " (" + phone + ")",
    previewMissing: (k) => "⚠️ " + k + " contacts have no value for a field the template uses; " +
                           "they will be skipped",
    previewNoList: "Import contacts to see here what each person will get",
    // A deadline that ran out, in words: how long the step may take is the program's own.
    detail: (reason, d) => d !== "context deadline exceeded" ? d
        : reason === "chat_failed" ? "the chat did not open in time"
        : reason === "typing_failed" ? "typing did not finish in time"
        : "no answer in time",
    problemsHead: (k) => "⚠️ " + k + " numbers have problems and will be skipped:",
    problemLine: (line, name, phone, reason) =>
      (line ? "Line " + line + " " : "") + name + ": " + phone + " — " + reason,
    ambiguousNumber: (a, b) => "no country code: could be " + a + " or " + b +
                               "; write it with + and the country code",
    duplicateOf: (m) => (m ? "Same number as line " + m : "Same number as an earlier line"),
    more: (r) => "…and " + r + " more",
    checking: (d, t) => "⏳ Checking numbers: " + d + "/" + t,
    uncertainRow: (name, phone) =>
      "⚠️ " + name + " (" + phone + "): could not confirm it was sent, not resent",
    resume: (r) => "⚠️ The last run did not finish: " + r.sent + " of " + r.total +
                   " contacts sent, " + r.uncertain + " uncertain, " + r.left + " not reached",
    retryUncertainQuestion: "⚠️ Uncertain contacts may already have the message; sending " +
                            "again may send it twice. Continue?",
    eta: (h, m) => "⏳ About " + (h > 0 ? h + " h " : "") + m + " min left",
    etaDays: (d, h) => "⏳ About " + d + " d " + h + " h left",
    waits: {
      start: (time) => "⏳ Starting at " + time,
      hours: (time) => "⏳ Outside sending hours; continuing at " + time,
      rest: (time) => "☕ Resting; continuing at " + time,
      limit: (time, cap) => "⏳ Daily limit of " + cap + " reached; continuing at " + time,
    },
    resumeWaiting: (time) => " (waiting; continuing at " + time + ")",
    onDay: (month, day, hhmm) =>
      ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"][month] +
      " " + day + ", " + hhmm,
    answers: {
      all_sent: () => "✅ All messages have been sent",
      some_not_sent: (a) => "❌ " + a.failed + " of " + a.total + " contacts were not sent" +
                            (a.uncertain > 0 ? " (" + a.uncertain + " uncertain)" : "") + ":",
      browser_lost: (a) => "❌ The browser was closed or lost its connection, please log in again" +
                           (a.detail ? ": " + a.detail : "") + "\n❌ " + a.sent + " of " +
                           a.total + " contacts sent, " + a.failed + " not sent, " + a.left +
                           " not reached",
      stopped: (a) => "⏹ Stopped: " + a.sent + " of " + a.total + " contacts sent, " + a.failed +
                      " not sent, " + a.left + " not reached",
      daily_limit: (a) => "⏸ Daily limit of " + a.limit + " reached: " + a.left +
                          " not reached yet, resume later",
      failure_streak: () => "⏸ Paused: 5 chats in a row did not open (logged out, offline, or the " +
                            "web client changed). Check, then resume.",
      busy: () => "❌ A run is already going; wait for it to end before starting another",
      no_session: () => "❌ Please log in first",
      load_failed: (a) => "❌ Could not load the contacts: " + a.detail,
      file_changed: () => "⚠️ The contact file changed after it was imported; please import it again",
      nothing_to_retry: () => "❌ No contacts to retry",
      nothing_to_resume: () => "❌ There is no unfinished run",
      template_too_long: (a) => "❌ The message is too long: at most " + a.maxLines + " lines and " +
                                a.maxChars + " characters",
      discarded: () => "",
      exported: (a) => "✅ Exported to: " + a.path,
      cancelled: () => "",
      nothing_to_export: () => "❌ There are no results to export yet",
      export_failed: (a) => "❌ Export failed: " + a.detail,
      export_symlink: (a) => "❌ Export failed: " + a.detail + " is a symbolic link, not replaced " +
                             "for safety",
      dialog_failed: (a) => "❌ Could not show the dialog: " + a.detail,
      no_journal: (a) => "❌ The send record is unavailable: " + a.path + " (" +
                         journalReason("en", a) + "). To avoid sending twice, sending is off " +
                         "until it is fixed",
      journal_unavailable: (a) => "❌ The send record is unavailable: " + a.path + " (" +
                                  journalReason("en", a) + "). To avoid sending twice, sending " +
                                  "is off until it is fixed",
      journal_write_failed: (a) => "❌ Could not write the send record (" + a.detail + "); " +
                                   "sending stopped. Contacts not yet sent can be resumed once " +
                                   "this is fixed",
      unfinished_run: (a) => "⚠️ The last run still has " + a.left + " contacts to go; resume " +
                             "or discard it first",
      forgotten: () => "✅ Logged out; the login saved on this computer is deleted",
      forget_failed: (a) => "❌ Could not delete the saved login: " + a.detail,
      pace_range: () => "❌ Minimum and maximum seconds must be between 0.5 and 3600",
      pace_order: () => "❌ The minimum cannot be above the maximum",
      limit_invalid: () => "❌ The daily limit must be 0 or a whole number above it",
      settings_invalid: () => "❌ Invalid settings",
      region_invalid: () => "❌ Unknown region",
      hours_invalid: () => "❌ Enter both times of the sending hours",
      hours_equal: () => "❌ The sending hours cannot start and end at the same time",
      rest_invalid: (a) => (a.field === "rest.minutes" ? "❌ Rest minutes" :
                            "❌ Messages before a rest") + " must be a whole number from " + a.min +
                           " to " + a.max,
      start_invalid: () => "❌ The start date and time are not valid",
      saved: () => "",
      login_started: () => "✅ Scan the QR code to log in to WhatsApp Web, then close the update " +
                           "pop-up",
      login_during_run: () => "❌ A run is going: wait for it to end or stop it, then log in again",
      launch_failed: (a) => "❌ Could not start the browser: " + a.detail,
      profile_in_use: (a) => "❌ The saved login (" + a.detail + ") is in use by another Morvel; " +
                             "quit that one first",
      file_too_large: () => "❌ The file is larger than 1 GiB and cannot be imported",
      sheet_file_too_large: () => "❌ The spreadsheet is larger than 100 MiB and cannot be imported",
      sheet_too_large: () => "❌ The spreadsheet is too large (over 1 GiB unpacked, or over " +
                             "1,000,000 rows) and cannot be imported",
      sheet_damaged: (a) => "❌ The spreadsheet is damaged and cannot be read" +
                            (a.detail ? ": " + a.detail : ""),
      sheet_encrypted: () => "❌ The spreadsheet is protected by a password; remove it and import again",
      sheet_unknown: () => "❌ Not a contact file Morvel can read: choose a CSV, .xlsx or .ods file",
      unknown_field: (a) => "❌ {{" + a.field + "}} in the template is not a column of the list",
      no_list: () => "",
      call_failed: (a) => "❌ The action failed: " + a.detail,
    },
  },
};

// Why the send record cannot be used, from the kind the program names.
function journalReason(l, a) {
  const kinds = {
    zh: {damaged: "文件已损坏或不是 Morvel 的发送记录", newer: "它由更新版本的 Morvel 写入",
         in_use: "另一个 Morvel 正在使用它", unwritable: "无法创建或写入该文件",
         write_failed: "写入失败"},
    en: {damaged: "it is damaged or not Morvel's send record", newer: "it was written by a newer Morvel",
         in_use: "another Morvel is using it", unwritable: "it cannot be created or written",
         write_failed: "a write failed"},
  };
  const kind = a.reason || a.kind;
  const words = kinds[l][kind] || kind;
  return a.detail && kind === "write_failed" ? words + ": " + a.detail : words;
}

var textKeys = ["home", "title", "step1", "step2", "step3", "step4", "importInfo", "msgTip",
                "sendTip", "btnImport", "btnLogin", "btnSend", "loginStatus", "btnStop", "btnRetry",
                "btnExport", "rememberLoginLabel", "btnForget", "btnRetryUncertain", "btnResume",
                "btnDiscard", "paceLabel", "paceFast", "paceCareful", "paceCustomOption",
                "paceHint", "dailyLimitLabel", "regionLabel", "regionNone", "hoursEnabledLabel",
                "hoursFromLabel", "hoursToLabel", "restAfterLabel", "restMinutesLabel",
                "waitAtLimitLabel", "startAtLabel", "previewTitle", "btnPrevContact",
                "btnNextContact"];
// Controls named for assistive technology by an attribute rather than by their text.
var labelKeys = {paceSelect: "paceLabel", paceMin: "paceMin", paceMax: "paceMax",
                 dailyLimit: "dailyLimitLabel", progressBar: "progressLabel"};
