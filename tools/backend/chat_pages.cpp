/*
 * Serves a small set of support pages as strings built in memory, with no templates or files on
 * disk. Each handler puts a body together, Page wraps it in the shared header and style sheet, and
 * the result goes out as UTF-8 HTML. The chat itself runs in the browser: its script adds the
 * messages and a fixed reply, and nothing typed is sent to the server. The one thing remembered
 * between requests is a counter behind the unavailable page.
 */
#include "tools/backend/chat_pages.h"

#include <atomic>
#include <memory>
#include <string>

namespace backend {
namespace {

const char* kStyle = R"css(
body { font-family: sans-serif; margin: 0; background: #f4f6fa; color: #141925; }
header { background: #0a84e8; color: #fff; padding: 14px 16px; font-weight: 700; }
main { padding: 16px; }
.msg { background: #fff; border-radius: 14px; padding: 10px 14px; margin: 0 0 10px; max-width: 80%; }
.mine { background: #d6a21e; color: #fff; margin-left: auto; }
form { display: flex; gap: 8px; margin-top: 16px; }
input { flex: 1; padding: 10px; border-radius: 10px; border: 1px solid #dce1ea; }
button { padding: 10px 16px; border: 0; border-radius: 10px; background: #0a84e8; color: #fff; }
a { color: #0a84e8; }
)css";

// Title and body are inserted as they are, so both must already be valid HTML. The title appears
// twice, in the title element and in the visible header.
std::string Page(const std::string& title, const std::string& body) {
  return "<!doctype html><html><head><meta charset=utf-8>"
         "<meta name=viewport content=\"width=device-width, initial-scale=1\"><title>" +
         title + "</title><style>" + kStyle + "</style></head><body><header>" + title +
         "</header><main>" + body + "</main></body></html>";
}

std::string ChatPage() {
  // say() returns false on both paths, which stops the browser from submitting the form and
  // reloading the page, as that would wipe the log. Typed text goes in through textContent, so
  // markup in it shows as plain text.
  return Page("Velmora support",
              R"html(<div id="log">
<p class="msg">Hi! This is Velmora support. How can we help you today?</p>
</div>
<form id="send" onsubmit="return say()">
<input id="text" placeholder="Type a message" aria-label="Message">
<button type="submit">Send</button>
</form>
<p><a id="faq" href="/customer-service/faq">Frequently asked questions</a></p>
<p><a id="hours-new" href="/customer-service/hours" target="_blank">Opening hours (new window)</a></p>
<script>
function say() {
  var t = document.getElementById('text');
  if (!t.value) return false;
  var log = document.getElementById('log');
  var p = document.createElement('p'); p.className = 'msg mine'; p.textContent = t.value; log.appendChild(p);
  var r = document.createElement('p'); r.className = 'msg'; r.textContent = 'Thanks! An agent will answer shortly.';
  log.appendChild(r);
  t.value = '';
  return false;
}
</script>)html");
}

}  // namespace

void MountChatPages(httplib::Server& server) {
  auto html = [](httplib::Response& res, const std::string& page) {
    res.set_content(page, "text/html; charset=utf-8");
  };
  server.Get("/customer-service",
             [html](const httplib::Request&, httplib::Response& res) { html(res, ChatPage()); });
  server.Get("/customer-service/faq", [html](const httplib::Request&, httplib::Response& res) {
    html(res,
         Page("Frequently asked questions",
              "<p class=msg>Connect first, then open any app: its traffic goes through the VPN.</p>"
              "<p><a id=\"hours\" href=\"/customer-service/hours\">Opening hours</a></p>"));
  });
  server.Get("/customer-service/hours", [html](const httplib::Request&, httplib::Response& res) {
    html(res, Page("Opening hours",
                   "<p class=msg>Agents answer every day from 08:00 to 22:00 (UTC+8).</p>"));
  });
  // The handler outlives this function, so the counter lives on the heap and the lambda shares
  // ownership of it. It is atomic because the server may run handlers on several threads.
  auto served = std::make_shared<std::atomic<int>>(0);
  server.Get("/customer-service/unavailable",
             [html, served](const httplib::Request&, httplib::Response& res) {
               // fetch_add returns the value before the increment: 0 for a single request, even
               // when several arrive together, and 1 or more for the rest.
               if (served->fetch_add(1) == 0) {
                 res.status = 503;
                 return;
               }
               html(res, ChatPage());
             });
}

}  // namespace backend
