/*
 * Runs one table of addresses through the splitter and, where a split is expected, feeds the parts
 * back through the joiner.
 */
#include "core/engine/model/addr.h"

#include <gtest/gtest.h>

namespace engine::model {
namespace {

TEST(HostPortTest, SplitAndJoin) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    const char* port;
  };
  // The bad ports fail at different steps: "70000" on its value, "123456" on its length before any
  // conversion.
  for (const Case& c :
       {Case{"vpn.example:1194", true, "vpn.example", "1194"},
        Case{"[::1]:443", true, "::1", "443"}, Case{"127.0.0.1:0", true, "127.0.0.1", "0"},
        Case{":8080", true, "", "8080"}, Case{"[fe80::1%eth0]:80", true, "fe80::1%eth0", "80"},
        Case{"1.2.3.4:", false, "", ""}, Case{"1.2.3.4:70000", false, "", ""},
        Case{"1.2.3.4:123456", false, "", ""}, Case{"[::1]443", false, "", ""},
        Case{"[::1", false, "", ""}, Case{"::1:80", false, "", ""}, Case{"host:12a", false, "", ""},
        Case{"host", false, "", ""}, Case{"", false, "", ""}}) {
    SCOPED_TRACE(c.in);
    // No case expects this text, so a write to the host on a rejected address would show.
    std::string host = "unchanged", port = "unchanged";
    ASSERT_EQ(SplitHostPort(c.in, &host, &port), c.ok);
    if (!c.ok) {
      EXPECT_EQ(host, "unchanged");
      continue;
    }
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    // Holds because each bracketed case in the table has a colon in its host.
    EXPECT_EQ(JoinHostPort(host, port), c.in);  // the split form joins back
  }
}

}  // namespace
}  // namespace engine::model
