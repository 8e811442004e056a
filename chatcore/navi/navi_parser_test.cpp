/*
 * Checks the navigation text functions against literal inputs and expected outputs, then the
 * navigation and DNS caches against files written to a temporary folder. Most tests run a table of
 * cases through one function and print the input on failure, so a new edge case is usually one
 * more row. The answer tests reuse a single record across calls on purpose, because values left by
 * one answer affect the next. The cache test passes in a fixed current time, so its ages do not
 * depend on the real clock.
 */
#include "chatcore/navi/navi_parser.h"
#include "chatcore/protocol/result_codes.h"

#include <gtest/gtest.h>

#include "chatcore/navi/navi_cache.h"
#include "chatcore/platform/os_file.h"
#include "chatcore/platform/testing/temp_folder.h"

namespace VeskCloud {
namespace {

// The rule looks at both ends of the text and does not parse it as a URL. That is why
// "httpnavi.xml" passes unchanged, while a full URL ending in "navi.json" is wrapped like a bare
// host.
TEST(NaviServerString, FollowsTheServerInfoRule) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"10.0.0.5:8080", "http://10.0.0.5:8080/navi.xml"},
      {"nav.example", "http://nav.example/navi.xml"},
      {"http://a.b/x/navi.xml", "http://a.b/x/navi.xml"},
      {"https://a.b/navi.xml", "https://a.b/navi.xml"},
      {"httpnavi.xml", "httpnavi.xml"},  // 12 chars, both ends match
      {"http://a.b/navi.json", "http://http://a.b/navi.json/navi.xml"},
      {"a/navi.xml", "http://a/navi.xml/navi.xml"},  // does not start with "http"
  };
  for (const auto& c : cases) EXPECT_EQ(NaviUrlFromServerString(c.in), c.out) << c.in;
}

// The rows cover a missing scheme, an upper-case scheme, both default ports and an explicit port
// replacing the default. The failing rows lack a path or a host, or carry a port that is zero,
// above 65535 or followed by a letter.
TEST(NaviUrl, SplitsHostPortAndPath) {
  struct Case {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* uri;
    bool tls;
  } cases[] = {
      {"http://nav.example/navi.xml", true, "nav.example", 80, "/navi.xml", false},
      {"http://1.2.3.4:8080/a/navi.xml", true, "1.2.3.4", 8080, "/a/navi.xml", false},
      {"nav.example:81/navi.xml", true, "nav.example", 81, "/navi.xml", false},
      {"https://nav.example/navi.xml", true, "nav.example", 443, "/navi.xml", true},
      {"HTTPS://nav.example:8443/n", true, "nav.example", 8443, "/n", true},
      {"http://nav.example", false, "", 0, "", false},
      {"http:///navi.xml", false, "", 0, "", false},
      {"http://h:0/navi.xml", false, "", 0, "", false},
      {"http://h:99999/navi.xml", false, "", 0, "", false},
      {"http://h:8x/navi.xml", false, "", 0, "", false},
  };
  for (const auto& c : cases) {
    NaviEndpoint ep;
    ASSERT_EQ(SplitNaviUrl(c.url, &ep), c.ok) << c.url;
    // On failure the output may or may not have been written, depending on what was wrong, so the
    // placeholder values in those rows are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(ep.host, c.host) << c.url;
    EXPECT_EQ(ep.port, c.port) << c.url;
    EXPECT_EQ(ep.uri, c.uri) << c.url;
    EXPECT_EQ(ep.tls, c.tls) << c.url;
  }
}

TEST(NaviRequest, EncodesTheTokenAndWritesTheHeaderBlock) {
  EXPECT_EQ(NaviUrlEncode("aZ09-_.!~*'()"), "aZ09-_.!~*'()");
  // The last byte is above 127 and must come out as "%FF", which holds only if bytes are handled
  // as unsigned.
  EXPECT_EQ(NaviUrlEncode("a+b/c= d\xff"), "a%2Bb%2Fc%3D%20d%FF");
  // The explicit length is needed: built from the literal alone, the string would end at the zero
  // byte and be empty.
  EXPECT_EQ(NaviUrlEncode(std::string("\0", 1)), "%00");
  EXPECT_EQ(NaviRequestBody("x+y/z"), "token=x%2By%2Fz&v=2.9.4");

  NaviEndpoint ep{"nav.example", 80, "/navi.xml", false};
  // The whole text is compared, so a change to header order, spacing or line endings fails here.
  // Content-Length is 15, the size of "token=t&v=2.9.4".
  EXPECT_EQ(NaviRequestText(ep, "k1", "token=t&v=2.9.4"),
            "POST /navi.xml HTTP/1.1\r\nHost: nav.example:80\r\nConnection: close\r\n"
            "Accept: text/html, text/xml, */*;\r\nUser-Agent: VeskCloud\r\n"
            "Content-Length: 15\r\nContent-type: application/x-www-form-urlencoded\r\n"
            "appId: k1\r\n\r\ntoken=t&v=2.9.4");
}

// The body is found by its tags and not by Content-Length: the first row states 30, yet the full
// 33 characters are expected. The refusal code is separate from the HTTP status, so a 401 answer
// can carry code 403 and the reverse. A 500 answer parses, but its XML is ignored.
TEST(NaviResponse, ReadsStatusBodyAndRefusalCode) {
  struct Case {
    std::string text;
    bool parsed;
    int status;
    int code;
    std::string body;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n<navi><server>a:1</server></navi>", true, 200,
       0, "<navi><server>a:1</server></navi>"},
      // Missing end tag: through the end of the text.
      {"HTTP/1.1 200 OK\r\n\r\nxx<navi><server>a:1</server>", true, 200, 0,
       "<navi><server>a:1</server>"},
      {"HTTP/1.1 200 OK\r\n\r\nno xml here", true, 200, 0, ""},
      {"HTTP/1.1 401 Unauthorized\r\n\r\n<r><code>403</code></r>", true, 401, 403, ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n<code> 401 </code>", true, 403, 401, ""},
      {"HTTP/1.1 403 Forbidden\r\n\r\n<code>401", true, 403, 0, ""},
      {"HTTP/1.1 500 Oops\r\n\r\n<navi><server>a:1</server></navi>", true, 500, 0, ""},
      {"HTTP/1.1\r\n\r\n", false, 0, 0, ""},
      {"FTP 200 OK\r\n\r\n<navi></navi>", false, 0, 0, ""},
      {"", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    NaviResponse r = ParseNaviResponse(c.text);
    EXPECT_EQ(r.parsed, c.parsed) << c.text;
    EXPECT_EQ(r.status, c.status) << c.text;
    EXPECT_EQ(r.refusal_code, c.code) << c.text;
    EXPECT_EQ(r.body, c.body) << c.text;
  }
}

// The chunk sizes are hexadecimal: 3, 10 (16 bytes), d (13 bytes) and 1 add up to the 33
// characters of the XML. Both the opening and the closing navi tag are split between chunks, so a
// tag search on the raw text would not find them.
TEST(NaviResponse, DechunksBodiesSplitInsideTheTags) {
  std::string text =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\n<na\r\n"
      "10\r\nvi><server>h:7</\r\n"
      "d\r\nserver></navi\r\n"
      "1\r\n>\r\n"
      "0\r\n\r\n";
  EXPECT_EQ(ParseNaviResponse(text).body, "<navi><server>h:7</server></navi>");
  // Chunk data cut short (reading stopped at "</navi>"): what arrived counts.
  EXPECT_EQ(DechunkNaviBody("5\r\nab"), "ab");
  // The first chunk is complete; "zz" is not a hex number, so decoding ends there and keeps what
  // it has.
  EXPECT_EQ(DechunkNaviBody("2\r\nab\r\nzz\r\n"), "ab");
  // The chunk has its 2 bytes but no line ending after them, and the data is still kept.
  EXPECT_EQ(DechunkNaviBody("2\r\nab"), "ab");
  // A size beyond the data keeps what is there and reads no further.
  EXPECT_EQ(DechunkNaviBody("ffffffffffffffff\r\nab\r\n"), "ab\r\n");
}

// Spaces around the server address are trimmed, and the trailing comma in bs adds no entry. The
// main server comes first in the list, followed by the backups in their order.
TEST(NaviAnswer, FillsTheRecord) {
  NaviRecord r;
  ASSERT_EQ(ParseNaviAnswer("<navi><server> 10.0.0.1:443 </server>"
                            "<uploadServer>up.example:8080</uploadServer>"
                            "<userId>alice</userId><type>1</type><openMp>0</openMp>"
                            "<bs>10.0.0.2:444,b.example:445,</bs></navi>",
                            &r),
            0);
  std::vector<ServerAddress> want = {{"10.0.0.1", 443}, {"10.0.0.2", 444}, {"b.example", 445}};
  EXPECT_EQ(r.servers, want);
  // An address built from just a host and a port starts with attempt_error at -1.
  EXPECT_EQ(want[0].attempt_error, -1);
  EXPECT_EQ(r.upload_host, "up.example");
  EXPECT_EQ(r.upload_port, 8080);
  EXPECT_EQ(r.user_id, "alice");
  EXPECT_TRUE(r.type_flag);
  EXPECT_FALSE(r.open_flag);
  // The last backup server is the current one.
  EXPECT_EQ(r.current_host, "b.example");
  EXPECT_EQ(r.current_port, 445);

  // A server without a port keeps the previous one; flags follow the text.
  ASSERT_EQ(ParseNaviAnswer("<navi><server>c.example</server><type>2</type></navi>", &r), 0);
  // The new server replaces the whole old list. Its port 445 comes from b.example, the current
  // server after the first answer.
  EXPECT_EQ(r.servers, (std::vector<ServerAddress>{{"c.example", 445}}));
  EXPECT_FALSE(r.type_flag);
  // The second answer has no openMp element, and a missing one counts as open; only the text "0"
  // turns the flag off.
  EXPECT_TRUE(r.open_flag);
  // A missing userId clears the earlier "alice" instead of keeping it.
  EXPECT_EQ(r.user_id, "");
}

// The error result does not mean the record is unchanged. The old entry stays, the backups are
// added after it and the user id is still read.
TEST(NaviAnswer, MissingServerGives30008YetAppendsBackups) {
  NaviRecord r;
  r.servers = {{"old", 1}};
  EXPECT_EQ(ParseNaviAnswer("<navi><bs>a:1,b:2</bs><userId>u</userId></navi>", &r),
            rc::kNaviNoServer);
  EXPECT_EQ(r.servers, (std::vector<ServerAddress>{{"old", 1}, {"a", 1}, {"b", 2}}));
  EXPECT_EQ(r.user_id, "u");
  EXPECT_EQ(ParseNaviAnswer("", &r), rc::kNaviNoServer);
  // An empty server element is treated the same as a missing one.
  EXPECT_EQ(ParseNaviAnswer("<navi><server></server></navi>", &r), rc::kNaviNoServer);
}

// The expected text is the well-known SHA-256 result for "abc", written in lower-case hex.
TEST(NaviCache, DigestIsSha256Hex) {
  EXPECT_EQ(NaviTokenDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Stamps come from files anyone can write: ages past the range of the
// clock's arithmetic read as stale, never as fresh.
TEST(NaviCache, StampsOfAnyValueGiveTheRightAge) {
  testing::TempFolder tmp;
  ASSERT_TRUE(tmp.valid());
  constexpr std::int64_t kNow = 1'700'000'000;
  // With the fixed time, an answer is fresh up to and including 7200 seconds, and a cached address
  // is used up to and including 86400 seconds; the rows sit on both sides of each limit. The last
  // two stamps are one below the range of a 64-bit integer and the smallest value in it, where a
  // plain subtraction from the current time would overflow.
  const struct {
    const char* stamp;
    bool answer_fresh;
    bool address_used;
  } cases[] = {
      {"1700000000", true, true},
      {"1699992800", true, true},    // 7200 s old
      {"1699992799", false, true},   // 7201 s old
      {"1699913600", false, true},   // a day old
      {"1699913599", false, false},  // a day and a second
      {"-99999999999999999999", false, false},
      {"-9223372036854775808", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stamp);
    // The file holds the app key, the token digest, the stamp and then the answer, separated by
    // line breaks. Key and digest match the ones passed to ReadNaviCache, so the stamp is what
    // varies between rows.
    ASSERT_EQ(os::WriteWholeFile(
                  os::JoinPath(tmp.path(), kNaviCacheFileName),
                  std::string("k\n") + NaviTokenDigest("t") + "\n" + c.stamp + "\n<navi/>"),
              0);
    const NaviCacheEntry entry = ReadNaviCache(tmp.path(), "k", "t", kNow);
    // A stale entry is still reported as found; age affects the fresh flag alone.
    EXPECT_TRUE(entry.found);
    EXPECT_EQ(entry.fresh, c.answer_fresh);
    // The address cache file is named after the host and holds the stamp on one line and the
    // address on the next.
    ASSERT_EQ(os::WriteWholeFile(os::JoinPath(tmp.path(), "navi.example"),
                                 std::string(c.stamp) + "\n10.0.0.1\n"),
              0);
    std::string ip;
    EXPECT_EQ(ReadDnsCache(tmp.path(), "navi.example", kNow, &ip), c.address_used);
  }
}

}  // namespace
}  // namespace VeskCloud
