#include <gtest/gtest.h>

#include "url.h"

using namespace vorlen::relay;

TEST(Url, ParsesWhatAUserPastes) {
  const struct {
    const char* in;
    const char* text;
  } cases[] = {
      {"https://Example.COM/a/b?x=1#frag", "https://example.com/a/b?x=1"},
      {"http://example.com", "http://example.com/"},
      {"  https://example.com:443/p  ", "https://example.com/p"},
      {"http://example.com:8080/p", "http://example.com:8080/p"},
      {"https://user:secret@example.com/p", "https://example.com/p"},
      {"https://[2001:db8::1]:8443/x", "https://[2001:db8::1]:8443/x"},
      {"https://example.com/a b/中文", "https://example.com/a%20b/%E4%B8%AD%E6%96%87"},
      {"https://example.com/a/./b/../c", "https://example.com/a/c"},
      {"HTTPS://example.com.", "https://example.com/"},
      {"https://example.com\\path", "https://example.com/path"},
  };
  for (const auto& c : cases) {
    const auto u = parse_url(c.in);
    ASSERT_TRUE(u.has_value()) << c.in;
    EXPECT_EQ(u->text(), c.text) << c.in;
  }
  const auto u = parse_url("https://[::1]:9/x");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 9);
  EXPECT_TRUE(u->tls());
}

TEST(Url, RefusesWhatIsNotAWebAddress) {
  for (const char* bad : {"", "example.com", "ftp://example.com/", "file:///etc/passwd", "javascript:alert(1)",
                          "https://", "https://exa mple.com/", "http://example.com:0/", "http://example.com:70000/",
                          "http://[::1/", "gopher://127.0.0.1:6379/_INFO", "https://例子.中国/"}) {
    EXPECT_FALSE(parse_url(bad).has_value()) << bad;
  }
}

TEST(Url, ResolvesRedirects) {
  const Url base = *parse_url("https://news.test/a/b/page.html?q=1");
  const struct {
    const char* location;
    const char* text;
  } cases[] = {
      {"http://other.test/x", "http://other.test/x"},
      {"//cdn.test/y", "https://cdn.test/y"},
      {"/root", "https://news.test/root"},
      {"next.html", "https://news.test/a/b/next.html"},
      {"../up.html", "https://news.test/a/up.html"},
      {"?page=2", "https://news.test/a/b/page.html?page=2"},
      {"http://10.0.0.1/admin", "http://10.0.0.1/admin"},
  };
  for (const auto& c : cases) {
    const auto u = resolve_reference(base, c.location);
    ASSERT_TRUE(u.has_value()) << c.location;
    EXPECT_EQ(u->text(), c.text) << c.location;
  }
  EXPECT_FALSE(resolve_reference(base, "ftp://x.test/").has_value());
}

TEST(Url, QueryParameters) {
  EXPECT_EQ(query_param("url=https%3A%2F%2Fa.test%2Fx%3Fy%3D1&z=2", "url"), "https://a.test/x?y=1");
  EXPECT_EQ(query_param("a=1&b=", "b"), "");
  EXPECT_EQ(query_param("q=a+b%2B", "q"), "a b+");
  EXPECT_FALSE(query_param("a=1", "url").has_value());
}
