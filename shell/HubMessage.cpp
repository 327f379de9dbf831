/*
 * Words the hub's failures for the user and turns such a message into a page. The message
 * functions return plain text, and hubMessagePage alone escapes it, so text escaped earlier would
 * show its entities. The window's texts are Chinese, the standard error lines English.
 */
#include "HubMessage.h"

namespace {

// Works in one pass over the input, so the '&' of an inserted entity is not escaped again: a<b&c
// becomes a&lt;b&amp;c. Bytes of multi-byte UTF-8 characters match none of the cases and pass
// through whole.
std::string escapeHtml(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&#39;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

// `account` is shown as given; where accountName fell back to the number, the UID appears twice.
HubMessage portHeldByOtherUserMessage(std::uint16_t port, std::string_view account, uid_t uid) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  return {"端口 " + std::to_string(port) + " 被另一个用户的程序占用",
          "本机用户“" + std::string(account) + "”（UID " + std::to_string(uid) + "）的程序正在 " + address +
              " 上监听。Ombrel 不会显示它的页面，也不会向它发送任何请求，因此也没有启动自己的本地服务。"
              "请让该程序停止（或请管理员处理），然后退出并重新打开 Ombrel。"};
}

HubMessage portHolderUnknownMessage(std::uint16_t port) {
  return {"无法确认端口 " + std::to_string(port) + " 上的程序属于当前用户",
          "127.0.0.1:" + std::to_string(port) +
              " 接受连接，但系统的套接字表中找不到它的监听者，无法确认它由谁运行。Ombrel 不会显示它的页面，"
              "也不会向它发送任何请求。请让占用该端口的程序停止，然后退出并重新打开 Ombrel。"};
}

// `waited` is whole seconds: a wait of 1500 ms must be cast by the caller and would read as 1.
HubMessage hubSilentMessage(std::uint16_t port, std::chrono::seconds waited) {
  return {"本地服务没有应答",
          "http://127.0.0.1:" + std::to_string(port) + "/ 在 " + std::to_string(waited.count()) +
              " 秒内没有应答。请在菜单中选择“打开日志目录”查看 hub.log，然后选择“重新加载界面”，或退出并重新打开 "
              "Ombrel。"};
}

// Promises an automatic reload, so it fits only while a restart is really under way.
HubMessage hubRestartingMessage() {
  return {"本地服务已停止，正在重新启动",
          "Ombrel 启动的本地服务意外结束了。Ombrel 正在重新启动它，完成后界面会自动重新加载。原因可查看 hub.log"
          "（菜单“打开日志目录”）。"};
}

HubMessage hubGoneMessage(std::uint16_t port) {
  return {"本地服务没有运行",
          "127.0.0.1:" + std::to_string(port) +
              " 上没有程序监听。这个本地服务不是 Ombrel 启动的，Ombrel 不会替它重新启动：请重新启动它，然后选择"
              "“重新加载界面”，或退出并重新打开 Ombrel。"};
}

// Sends the user to the reload command for another try, so that command has to start the hub
// again. The menu names quoted in these texts must match the menu's labels.
HubMessage hubKeepsEndingMessage() {
  return {"本地服务反复意外结束",
          "Ombrel 启动的本地服务在启动后不久一再结束，因此暂不再重新启动。请在菜单中选择“打开日志目录”查看 hub.log，"
          "然后选择“重新加载界面”再试一次，或退出并重新打开 Ombrel。"};
}

// The line brings its own newline, so the writer adds none.
std::string portHeldByOtherUserLine(std::uint16_t port, std::string_view account, uid_t uid) {
  return "Port " + std::to_string(port) + " is held by a program of another user (" + std::string(account) +
         ", uid " + std::to_string(uid) + "); it is not used and no hub is started.\n";
}

std::string portHolderUnknownLine(std::uint16_t port) {
  return "Port " + std::to_string(port) +
         " accepts connections but no listener of it is found in /proc/net/tcp or tcp6; it is not used.\n";
}

// Heading and detail are escaped as they enter the markup, because an account name may hold
// characters such as '<'. The charset must stay declared for the Chinese text to be decoded
// correctly wherever the page is loaded without one.
std::string hubMessagePage(const HubMessage& message) {
  return "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>Ombrel</title><style>"
         "html,body{height:100%;margin:0}"
         "body{display:flex;align-items:center;justify-content:center;background:#f5f5f7;color:#1d1d1f;"
         "font:15px/1.6 sans-serif}"
         ".card{width:70%;min-height:40%;box-sizing:border-box;padding:32px 40px;border-radius:12px;"
         "background:#fff4e5;border-left:6px solid #d97706}"
         "h1{font-size:20px;margin:0 0 12px}"
         "@media (prefers-color-scheme:dark){body{background:#09090b;color:#f5f5f7}.card{background:#3a2a10}}"
         "</style></head><body><div class=\"card\" role=\"alert\"><h1>" +
         escapeHtml(message.heading) + "</h1><p>" + escapeHtml(message.detail) + "</p></div></body></html>";
}
