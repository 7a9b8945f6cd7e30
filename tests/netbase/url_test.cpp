/*
 * Runs the URL helpers over tables of input and expected parts, with no network or name lookup.
 * SplitScheme cuts off what precedes the separator, and SplitAuthority divides the remainder into
 * host, port and target by the syntax it is given. The port stays text there; PortNumber checks
 * its range separately. HostAndPort and RequestTarget go the other way and build the text forms
 * used in a request from such parts.
 */
#include "netbase/url.hpp"

#include <gtest/gtest.h>

namespace netbase {
namespace {

// The four texts differ, so a refused case also shows which rule refused it.
constexpr UrlRefusals kRefusals{"user info", "unclosed", "text after", "no host"};

TEST(UrlTest, SplitsTheAuthorityByEachKindsSyntax) {
  struct Case {
    const UrlSyntax* syntax;
    const char* rest;
    const char* host;  // null: refused with `refusal`
    const char* port;
    bool portGiven;
    const char* target;
    const char* refusal;
  };
  // For example, "cc.example:8443/a?x=1#top" ends its authority at the slash. The colon before it
  // gives port "8443", the target runs on through the query as "/a?x=1", and "#top" is dropped.
  // Brackets are removed from the host, while an escape such as "%25" inside them is left as it
  // is.
  const Case cases[] = {
      {&kWebSyntax, "cc.example/tarvo/GW-1", "cc.example", "", false, "/tarvo/GW-1", nullptr},
      {&kWebSyntax, "cc.example:8443/a?x=1#top", "cc.example", "8443", true, "/a?x=1", nullptr},
      {&kWebSyntax, "cc.example", "cc.example", "", false, "", nullptr},
      {&kWebSyntax, "h?q", "h", "", false, "?q", nullptr},
      // A fragment ends the authority too, and is never part of the target.
      {&kWebSyntax, "h#frag:80/x", "h", "", false, "", nullptr},
      {&kWebSyntax, "h:/", "h", "", true, "/", nullptr},
      {&kWebSyntax, "[::1]:9000?q", "::1", "9000", true, "?q", nullptr},
      {&kWebSyntax, "[fe80::1%25eth0]/p", "fe80::1%25eth0", "", false, "/p", nullptr},
      {&kWebSyntax, "[::1]:", "::1", "", true, "", nullptr},
      // Unbracketed colons: the port is what follows the last one.
      {&kWebSyntax, "a:b:c/", "a:b", "c", true, "/", nullptr},
      {&kWebSyntax, "user:pw@cc/", nullptr, nullptr, false, nullptr, "user info"},
      {&kWebSyntax, "cc/a@b", "cc", "", false, "/a@b", nullptr},
      {&kWebSyntax, "[::1/", nullptr, nullptr, false, nullptr, "unclosed"},
      {&kWebSyntax, "[::1]x", nullptr, nullptr, false, nullptr, "text after"},
      {&kWebSyntax, "[::1]9000", nullptr, nullptr, false, nullptr, "text after"},
      {&kWebSyntax, "", nullptr, nullptr, false, nullptr, "no host"},
      {&kWebSyntax, "/tarvo", nullptr, nullptr, false, nullptr, "no host"},
      {&kWebSyntax, ":80/", nullptr, nullptr, false, nullptr, "no host"},
      {&kWebSyntax, "[]:80", nullptr, nullptr, false, nullptr, "no host"},
      // opc.tcp: only "/" ends the authority, the first colon starts the port, and an "@" stays
      // in the host.
      {&kOpcTcpSyntax, "plc:4840/path", "plc", "4840", true, "/path", nullptr},
      {&kOpcTcpSyntax, "plc", "plc", "", false, "", nullptr},
      {&kOpcTcpSyntax, "a:b:1", "a", "b:1", true, "", nullptr},
      {&kOpcTcpSyntax, "plc?x:1/", "plc?x", "1", true, "/", nullptr},
      {&kOpcTcpSyntax, "plc#x", "plc#x", "", false, "", nullptr},
      {&kOpcTcpSyntax, "user@plc:1", "user@plc", "1", true, "", nullptr},
      {&kOpcTcpSyntax, "[::1]:4841/", "::1", "4841", true, "/", nullptr},
      {&kOpcTcpSyntax, "[::1]/", "::1", "", false, "/", nullptr},
      {&kOpcTcpSyntax, "[::1", nullptr, nullptr, false, nullptr, "unclosed"},
      {&kOpcTcpSyntax, "[::1]4841", nullptr, nullptr, false, nullptr, "text after"},
      {&kOpcTcpSyntax, ":4840", nullptr, nullptr, false, nullptr, "no host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    auto a = SplitAuthority(c.rest, *c.syntax, kRefusals);
    // A refused case has null for its parts, so it must leave the loop before they are compared.
    if (c.host == nullptr) {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Text(), c.refusal);
      continue;
    }
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a.value().host, c.host);
    EXPECT_EQ(a.value().port, c.port);
    // An empty port alone is ambiguous: "h:/" has a colon with nothing after it and gives true,
    // while "cc.example" has no colon and gives false.
    EXPECT_EQ(a.value().portGiven, c.portGiven);
    EXPECT_EQ(a.value().target, c.target);
  }
}

// Only the first "://" separates, so a later one stays in the rest. An empty scheme is still a
// successful split, which leaves its refusal to the caller, whereas a missing separator or a
// single slash yields no result.
TEST(UrlTest, SplitsTheSchemeAtTheFirstSeparator) {
  auto ws = SplitScheme("wss://cc/a://b");
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->scheme, "wss");
  EXPECT_EQ(ws->rest, "cc/a://b");
  auto empty = SplitScheme("://cc");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->scheme, "");
  EXPECT_FALSE(SplitScheme("cc.example/tarvo"));
  EXPECT_FALSE(SplitScheme("opc.tcp:/plc"));
}

TEST(UrlTest, PortsHostsAndTargets) {
  // Valid numbers run from 1 to 65535 in at most five digits. Leading zeros count towards that
  // length: "00080" gives 80, but "000080" is refused although its value would fit.
  const std::pair<const char*, std::optional<std::uint16_t>> ports[] = {
      {"1", 1},
      {"65535", 65535},
      {"00080", 80},
      {"0", std::nullopt},
      {"65536", std::nullopt},
      {"000080", std::nullopt},
      {"", std::nullopt},
      {"8a", std::nullopt},
      {"-1", std::nullopt},
  };
  for (const auto& [text, number] : ports) EXPECT_EQ(PortNumber(text), number) << text;
  // Empty text passes because it holds no other character; a caller that needs a number must check
  // for emptiness itself.
  EXPECT_TRUE(AllDigits(""));
  EXPECT_TRUE(AllDigits("0123456789"));
  EXPECT_FALSE(AllDigits("12 "));

  EXPECT_EQ(HostAndPort("cc", ""), "cc");
  EXPECT_EQ(HostAndPort("cc", "8080"), "cc:8080");
  // A host with colons gets its brackets back, even without a port; otherwise "::1" and port "9"
  // would run together as "::1:9".
  EXPECT_EQ(HostAndPort("::1", "9"), "[::1]:9");
  EXPECT_EQ(HostAndPort("::1", ""), "[::1]");

  // A slash is added only where the target does not begin with one. The "?q" split from "h?q" thus
  // becomes "/?q", and repeated slashes are not merged.
  EXPECT_EQ(RequestTarget(""), "/");
  EXPECT_EQ(RequestTarget("?q=1"), "/?q=1");
  EXPECT_EQ(RequestTarget("/a?q"), "/a?q");
  EXPECT_EQ(RequestTarget("///"), "///");
}

}  // namespace
}  // namespace netbase
