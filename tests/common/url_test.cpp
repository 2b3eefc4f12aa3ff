#include <common/net/url.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornik::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(ParseUrl, SplitsWhatTheConnectionNeeds) {
  struct Case {
    const char* url;
    bool secure;
    const char* host;
    const char* port;
    const char* host_header;
    const char* target;
    bool host_is_ip;
    bool has_user_info;
  };
  const Case cases[] = {
      {"ws://agent.example/v3?t=1", false, "agent.example", "80", "agent.example", "/v3?t=1", false, false},
      {"WSS://agent.example", true, "agent.example", "443", "agent.example", "/", false, false},
      {"ws://127.0.0.1:8080/a/b", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/a/b", true, false},
      {"wss://[::1]:9/x", true, "::1", "9", "[::1]:9", "/x", true, false},
      {"ws://user:secret@host:1/", false, "host", "1", "host:1", "/", false, true},
      {"ws://host:/p", false, "host", "80", "host:", "/p", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Url u = parse_url(c.url, "ws", "wss");
    EXPECT_EQ(u.secure, c.secure);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.host_header, c.host_header);
    EXPECT_EQ(u.target, c.target);
    EXPECT_EQ(u.host_is_ip, c.host_is_ip);
    EXPECT_EQ(u.has_user_info, c.has_user_info);
  }
}

TEST(ParseUrl, RefusalNamesTheReasonAndNeverTheAddress) {
  struct Case {
    const char* url;
    UrlError::Kind kind;
  };
  const Case cases[] = {
      {"not a url secret", UrlError::Kind::not_a_url},
      {"ftp://host/secret", UrlError::Kind::scheme},
      {"http://host/secret", UrlError::Kind::scheme},
      {"ws:///secret", UrlError::Kind::no_host},
      {"ws://host:0/secret", UrlError::Kind::bad_port},
      {"ws://host:65536/secret", UrlError::Kind::bad_port},
      {"ws://host:123456/secret", UrlError::Kind::bad_port},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    try {
      parse_url(c.url, "ws", "wss");
      ADD_FAILURE() << "accepted";
    } catch (const UrlError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
  }
}

// user_info gives exactly what mask_user_info hides.
TEST(MaskUserInfo, HidesCredentialsWhereverTheyAre) {
  struct Case {
    const char* url;
    const char* shown;
    const char* user_info;
  };
  const Case cases[] = {
      {"http://user:secret@host/path", "http://***@host/path", "user:secret"},
      {"https://secret@host:8443", "https://***@host:8443", "secret"},
      {"http://a@b:sec@ret@host/x@y", "http://***@host/x@y", "a@b:sec@ret"},
      {"http://host/x@y?q=a@b", "http://host/x@y?q=a@b", ""},
      {"user:secret@host:80", "***@host:80", "user:secret"},
      {"http://us er:sec ret@host/", "http://***@host/", "us er:sec ret"},
      {"ws://u:p%40ss@host/", "ws://***@host/", "u:p%40ss"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(mask_user_info(c.url), c.shown) << c.url;
    EXPECT_EQ(user_info(c.url), c.user_info) << c.url;
  }
}

TEST(MaskUserInfo, PasswordIsReadDecodedForMasking) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:secret@host/path", "secret"},
      {"ws://u:p%40ss%2Bw0rd@host:1/x", "p@ss+w0rd"},
      {"http://a@b:sec@ret@host/x@y", "sec@ret"},
      {"http://user@host/", ""},
      {"http://user:@host/", ""},
      {"http://host/x:y@z", ""},
      {"user:pa%zzss@host", "pa%zzss"},  // not percent-encoding: taken as written
      {"", ""},
  };
  for (const auto& [url, password] : cases) EXPECT_EQ(user_info_password(url), password) << url;
}

TEST(Encode, PercentEncodingOfValuesFormsAndPathSegments) {
  EXPECT_EQ(url_escape("a b/c~d-e_f.g"), "a%20b%2Fc~d-e_f.g");
  EXPECT_EQ(form_encode("a b&c=d~é"), "a+b%26c%3Dd~%C3%A9");
  EXPECT_EQ(path_segment_encode("u/1?#~ x"), "u%2F1%3F%23%7E%20x");
}

}  // namespace
}  // namespace vornik::net
