// The reference backend's customer-service chat page: a small page the app's
// embedded web view shows, with links two levels deep and a pop-up link, and
// a page that is unavailable on its first request (for the app's error view
// and its retry).
//
//   GET /customer-service              the chat page
//   GET /customer-service/faq          linked from the chat page
//   GET /customer-service/hours        linked from the FAQ; also opened by a
//                                      target="_blank" link of the chat page
//   GET /customer-service/unavailable  503 with no page on the first request
//                                      to this server, the chat page after
#pragma once

#include <httplib.h>

namespace backend {

void MountChatPages(httplib::Server& server);

}  // namespace backend
