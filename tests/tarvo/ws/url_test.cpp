#include "tarvo/ws/url.hpp"

#include <gtest/gtest.h>

namespace tarvo::ws {
namespace {

struct GoodUrl {
  const char* text;
  bool secure;
  const char* host;
  const char* port;
  const char* target;
  const char* hostHeader;
  const char* id;
};

TEST(UrlTest, ParsesWebSocketUrls) {
  const GoodUrl cases[] = {
      {"ws://cc.example/tarvo/GW-1", false, "cc.example", "80", "/tarvo/GW-1", "cc.example",
       "GW-1"},
      {"wss://cc.example:8443/tarvo/GW-7?x=1#top", true, "cc.example", "8443", "/tarvo/GW-7?x=1",
       "cc.example:8443", "GW-7"},
      {"WSS://cc.example", true, "cc.example", "443", "/", "cc.example", "."},
      {"ws://[::1]:9000?q", false, "::1", "9000", "/?q", "[::1]:9000", "."},
      {"ws://h/a/b///", false, "h", "80", "/a/b///", "h", "b"},
      {"ws://h///", false, "h", "80", "///", "h", "/"},
      // Gateway identifiers with blanks or letters outside ASCII are sent %-encoded.
      {"ws://cc:8080/Station 1", false, "cc", "8080", "/Station%201", "cc:8080", "Station 1"},
      {"ws://cc/Hof-M\xC3\xBCller", false, "cc", "80", "/Hof-M%C3%BCller", "cc",
       "Hof-M\xC3\xBCller"},
      {"ws://cc/a%20b/%zz 100%", false, "cc", "80", "/a%20b/%25zz%20100%25", "cc", "%zz 100%"},
      {"ws://cc/\"q\"<a>{b}|c\\d^e`f?k=a b", false, "cc", "80",
       "/%22q%22%3Ca%3E%7Bb%7D%7Cc%5Cd%5Ee%60f?k=a%20b", "cc", "\"q\"<a>{b}|c\\d^e`f"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseURL(c.text);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(url.value().Secure, c.secure);
    EXPECT_EQ(url.value().Host, c.host);
    EXPECT_EQ(url.value().Port, c.port);
    EXPECT_EQ(url.value().Target, c.target);
    EXPECT_EQ(url.value().HostHeader(), c.hostHeader);
    EXPECT_EQ(url.value().ID(), c.id);
  }
}

TEST(UrlTest, RefusesWhatCannotBeDialledSafely) {
  const std::string cases[] = {
      "cc.example/tarvo",                    // no scheme
      "http://cc.example/tarvo",             // not a WebSocket scheme
      "ws:///tarvo",                         // no host
      "ws://cc.example:0/",                  // port out of range
      "ws://cc.example:70000/",              // port out of range
      "ws://cc.example:80a/",                // port not a number
      "ws://cc.example:/",                   // empty port
      "ws://user:pw@cc.example/",            // credentials belong in the header
      "ws://cc.example/a\r\nX-Injected: 1",  // a header of its own
      "ws://cc.example/a\tb",
      std::string("ws://cc.example/a\0b", 19),
      "ws://cc.example/a\x7f",
      "ws://cc example/",  // a host is never encoded
      "ws://h\xC3\xB6"
      "f.example/GW-1",  // nor spelled outside ASCII
      "ws://[::1/",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    auto url = ParseURL(text);
    ASSERT_FALSE(url);
    EXPECT_NE(url.error().Text().find("invalid URL"), std::string::npos) << url.error();
  }
}

}  // namespace
}  // namespace tarvo::ws
