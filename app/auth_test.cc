/*
 * Tests the token guard's three parts. constantTimeEqual is checked against strings that differ in
 * length or in one byte. sameMachineRequest is checked over a table of Host, Origin and
 * Sec-Fetch-Site header sets on port 5757. authGuard is checked in token mode. Each table row
 * builds a fresh Exchange, adds its headers one by one and labels any failure with them, so a name
 * given twice reaches the guard as two values.
 */
#include "app/auth.h"

#include <gtest/gtest.h>

#include "base/http_testing.h"

namespace zm {
namespace {

using http::testing::Exchange;

TEST(ConstantTimeEqual, ComparesWholeStrings) {
  EXPECT_TRUE(constantTimeEqual("segredo", "segredo"));
  // Lengths 7 and 6 differ, so the function returns false before comparing any byte; the next line
  // is the same case with the longer string second.
  EXPECT_FALSE(constantTimeEqual("segredo", "segred"));
  EXPECT_FALSE(constantTimeEqual("segredo", "segredoo"));
  // Same length, and only the last byte differs, so its XOR leaves acc non-zero.
  EXPECT_FALSE(constantTimeEqual("segredo", "segredO"));
  // Two empty strings have equal length and the loop never runs, so acc stays 0 and they compare
  // equal.
  EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(SameMachineRequest, RefusesOtherHostsOriginsAndCrossSiteFetches) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool pass;
  } cases[] = {
      {{{"Host", "127.0.0.1:5757"}}, true},
      {{{"Host", "localhost:5757"}}, true},
      {{{"Host", "[::1]:5757"}}, true},
      {{{"Host", "LOCALHOST"}}, true},
      {{{"Host", "evil.example:5757"}}, false},
      {{{"Host", "127.0.0.1.evil.example"}}, false},
      {{}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Origin", "http://127.0.0.1:5757"}}, true},
      {{{"Host", "127.0.0.1:5757"}, {"Origin", "http://localhost:5757"}}, true},
      {{{"Host", "127.0.0.1:5757"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Origin", "http://127.0.0.1:9999"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Origin", "null"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Host", "127.0.0.1:5757"}, {"Sec-Fetch-Site", "none"}}, true},
      {{{"Host", "127.0.0.1:5757"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Sec-Fetch-Site", "same-site"}}, false},
      // The port must be digits: anything else after the host makes it another host.
      {{{"Host", "127.0.0.1:"}}, true},
      {{{"Host", "127.0.0.1:80@evil.example"}}, false},
      {{{"Host", "localhost:5757.evil.example"}}, false},
      {{{"Host", "[::1]:80@evil.example"}}, false},
      {{{"Host", "[::1]evil.example"}}, false},
      {{{"Host", "127.0.0.1:-1"}}, false},
      // Repeated fields are refused even when the first would pass.
      {{{"Host", "127.0.0.1:5757"}, {"Host", "evil.example"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Host", "127.0.0.1:5757"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Origin", "http://127.0.0.1:5757"}, {"Origin", "http://evil.example"}}, false},
      {{{"Host", "127.0.0.1:5757"}, {"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, false},
  };
  // Each case gets a new exchange, so headers from one row never carry into the next.
  for (const auto& c : cases) {
    Exchange ex("GET", "/api/tree");
    std::string label;
    for (auto& [k, v] : c.headers) {
      ex.req.headers.add(k, v);
      label += k + "=" + v + " ";
    }
    EXPECT_EQ(sameMachineRequest(ex.req, 5757), c.pass) << label;
  }
}

// In token mode the Host is set to a foreign name on purpose, so a 200 shows that the token alone
// decides.
TEST(AuthGuard, TokenModeChecksOnlyTheToken) {
  int calls = 0;
  http::Handler guarded = authGuard([&](http::Request&, http::Response& res) { ++calls; res.send(200, "ok"); },
                                    "abc123", 5757);
  // Tokens one byte short, one byte long and differing in the last byte must all fail; only the
  // exact token passes.
  struct Case {
    const char* header;  // nullptr: no header
    bool pass;
  } cases[] = {{nullptr, false}, {"abc12", false}, {"abc1234", false}, {"abc124", false}, {"abc123", true}};
  for (const auto& c : cases) {
    Exchange ex("GET", "/web/");
    ex.req.headers.add("Host", "evil.example");  // the host is not looked at with a token
    // The header is added in lowercase while the guard reads "X-ZM-Auth", so the passing row also
    // shows that header lookup ignores case.
    if (c.header) ex.req.headers.add("x-zm-auth", c.header);
    guarded(ex.req, ex.res);
    EXPECT_EQ(ex.sink.status, c.pass ? 200 : 403) << (c.header ? c.header : "(none)");
    if (!c.pass) {
      // The refusal body is "forbidden" plus the newline that writeText appends.
      EXPECT_EQ(ex.sink.body, "forbidden\n");
    }
  }
  // Only the one passing case reaches the wrapped handler; every refusal returns before next is
  // called.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace zm
