/*
 * Turns a configured server string into a POST request and the raw answer into fields of a
 * NaviRecord. On the way out, the URL from NaviUrlFromServerString can go through SplitNaviUrl,
 * and the resulting endpoint goes into NaviRequestText together with the body from
 * NaviRequestBody. On the way back, ParseNaviResponse cuts out the XML, undoing chunked coding
 * where needed, and ParseNaviAnswer reads its elements into the record. The functions share no
 * state. Ports in addresses from the answer are read leniently, while a port in the navigation URL
 * must be a clean number.
 */
#include "chatcore/navi/navi_parser.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "chatcore/navi/navi_log.h"

namespace VeskCloud {

namespace {

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The length check must come first: the subtraction is unsigned and would wrap for a string
// shorter than the suffix, and substr would then throw.
bool EndsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string_view Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  std::size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// Leading decimal digits of `s` as a 16-bit port; false when there are none
// or the number does not fit.
bool ParsePort(std::string_view s, std::uint16_t* port) {
  if (s.empty()) return false;
  unsigned long v = 0;
  std::size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned long>(s[i] - '0');
    // Checking after each digit keeps v small, so a long run of digits cannot overflow it.
    if (v > 65535) return false;
  }
  // Text after the digits is ignored, so "8x" gives 8. A caller that needs the whole text to be a
  // number has to check that itself, as SplitNaviUrl does.
  if (i == 0) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

// "host:port" at the first colon; without a colon (or with an unreadable
// port) the port is left as it was.
void SplitHostPort(std::string_view value, std::string* host, std::uint16_t* port) {
  std::size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    *host = std::string(value);
    return;
  }
  *host = std::string(value.substr(0, colon));
  // Stays unset when ParsePort fails, so it may be read only after success.
  std::uint16_t p;
  if (ParsePort(value.substr(colon + 1), &p)) *port = p;
}

}  // namespace

std::string NaviUrlFromServerString(const std::string& text) {
  if (text.empty()) return {};
  if (text.size() > 7 && StartsWith(text, "http") && EndsWith(text, "navi.xml")) return text;
  return "http://" + text + "/navi.xml";
}

bool SplitNaviUrl(const std::string& url, NaviEndpoint* out) {
  NaviEndpoint ep;
  std::string_view rest = url;
  std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    std::string scheme(rest.substr(0, scheme_end));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ep.tls = scheme == "https";
    rest = rest.substr(scheme_end + 3);
  }
  // The default depends on tls, so it is set after the scheme is read and before an explicit port
  // can replace it.
  ep.port = ep.tls ? 443 : 80;
  std::size_t slash = rest.find('/');
  std::string_view hostport = slash == std::string_view::npos ? rest : rest.substr(0, slash);
  if (slash != std::string_view::npos) ep.uri = std::string(rest.substr(slash));
  std::size_t colon = hostport.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port_text = hostport.substr(colon + 1);
    std::uint16_t port = 0;
    // The length comparison rejects what ParsePort lets through: "8x" parses as 8, whose text has
    // 1 character and not 2. It also rejects leading zeros, as "080" becomes "80". On this path
    // the output is left untouched, unlike the missing host or path case below.
    if (!ParsePort(port_text, &port) || port == 0 ||
        std::to_string(port).size() != port_text.size()) {
      return false;
    }
    ep.port = port;
    hostport = hostport.substr(0, colon);
  }
  ep.host = std::string(hostport);
  if (ep.host.empty() || ep.uri.empty()) {
    *out = ep;
    return false;
  }
  *out = ep;
  return true;
}

std::string NaviUrlEncode(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3);
  // Iterating as unsigned char keeps bytes above 127 positive, so c >> 4 stays within 0 to 15 as
  // an index: 0xFF gives "%FF".
  for (unsigned char c : value) {
    // strchr also finds the terminating zero of its string, so without the c != 0 test a zero byte
    // would be kept instead of becoming "%00".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                (c != 0 && std::strchr("-_.!~*'()", c) != nullptr);
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string NaviRequestBody(const std::string& token) {
  return "token=" + NaviUrlEncode(token) + "&v=" + kNaviProtocolVersion;
}

// The endpoint's uri, host and the app key go in as given; the token in the body is already
// encoded by NaviRequestBody. Content-Length counts the bytes of the body exactly as appended. The
// Host header carries the port even when it is the default one.
std::string NaviRequestText(const NaviEndpoint& ep, const std::string& app_key,
                            const std::string& body) {
  std::string text =
      "POST " + ep.uri + " HTTP/1.1\r\nHost: " + ep.host + ":" + std::to_string(ep.port) +
      "\r\nConnection: close\r\nAccept: text/html, text/xml, */*;\r\n"
      "User-Agent: VeskCloud\r\nContent-Length: " +
      std::to_string(body.size()) +
      "\r\nContent-type: application/x-www-form-urlencoded\r\nappId: " + app_key + "\r\n\r\n";
  return text + body;
}

std::string DechunkNaviBody(std::string_view data) {
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = data.find("\r\n", pos);
    if (eol == std::string_view::npos) {
      NaviLog(NaviLogLevel::kDebug, "invalid navi data");
      break;
    }
    std::string size_line(data.substr(pos, eol - pos));
    char* end = nullptr;
    // Chunk sizes are hexadecimal, so "10" means 16 bytes. Parsing stops at the first character
    // that is not a hex digit, which skips a chunk extension after the size.
    unsigned long long size = std::strtoull(size_line.c_str(), &end, 16);
    if (end == size_line.c_str()) {
      NaviLog(NaviLogLevel::kDebug, "invalid navi data");
      break;
    }
    // The zero chunk ends the body; trailer lines after it are not read.
    if (size == 0) break;
    std::size_t start = eol + 2;
    // The size is compared with the remaining length before it is added to start, so a huge size
    // cannot wrap the sum or push substr past the end. For "5\r\nab", start is 3 and 2 bytes
    // remain, so the branch below keeps "ab".
    if (size > data.size() - start || data.substr(start + size, 2) != "\r\n") {
      // Keep what arrived of the last chunk: the reader stops at "</navi>"
      // and may not have the chunk's tail.
      NaviLog(NaviLogLevel::kDebug, "invalid navi data");
      out.append(data.substr(start, std::min<std::size_t>(size, data.size() - start)));
      break;
    }
    out.append(data.substr(start, size));
    pos = start + size + 2;
  }
  return out;
}

NaviResponse ParseNaviResponse(std::string_view text) {
  NaviResponse r;
  if (!StartsWith(text, "HTTP/")) {
    NaviLog(NaviLogLevel::kError, "Parse error: response formats incorrect");
    return r;
  }
  std::size_t line_end = text.find("\r\n");
  std::string_view status_line = text.substr(0, line_end);
  std::size_t space = status_line.find(' ');
  std::uint16_t status = 0;
  if (space == std::string_view::npos) {
    NaviLog(NaviLogLevel::kError, "status code not found");
    return r;
  }
  std::string_view code_text = status_line.substr(space + 1);
  unsigned long v = 0;
  std::size_t i = 0;
  // Reading at most four digits caps the value at 9999, which fits the 16-bit status.
  for (; i < code_text.size() && i < 4 && code_text[i] >= '0' && code_text[i] <= '9'; ++i) {
    v = v * 10 + static_cast<unsigned long>(code_text[i] - '0');
  }
  if (i == 0) {
    NaviLog(NaviLogLevel::kError, "status code not found");
    return r;
  }
  status = static_cast<std::uint16_t>(v);
  // From here on the answer counts as parsed, even if the body or refusal code turns out to be
  // missing.
  r.parsed = true;
  r.status = status;

  std::size_t header_end = text.find("\r\n\r\n");
  std::string_view headers =
      header_end == std::string_view::npos ? text : text.substr(0, header_end);
  if (status == 200) {
    if (headers.find("Transfer-Encoding: chunked") != std::string_view::npos &&
        header_end != std::string_view::npos) {
      r.body = DechunkNaviBody(text.substr(header_end + 4));
    }
    // Reached for a plain body and also when dechunking gave nothing. The XML is then located by
    // its tags in the whole text, which drops the headers and anything before "<navi>".
    if (r.body.empty()) {
      std::size_t open = text.find("<navi>");
      if (open == std::string_view::npos) {
        NaviLog(NaviLogLevel::kError, "Parse error: not found xml data");
      } else {
        std::size_t close = text.find("</navi>", open);
        // The 7 is the length of "</navi>", so the end tag is kept. Without an end tag, the rest
        // of the text is taken.
        std::size_t end = close == std::string_view::npos ? text.size() : close + 7;
        r.body = std::string(text.substr(open, end - open));
      }
    }
  } else if (status == 401 || status == 403) {
    std::size_t open = text.find("<code>");
    std::size_t close = open == std::string_view::npos ? open : text.find("</code>", open);
    if (open == std::string_view::npos || close == std::string_view::npos) {
      NaviLog(NaviLogLevel::kError, "Parse error: xml data invalid");
    } else {
      std::string number(Trim(text.substr(open + 6, close - open - 6)));
      // atoi gives 0 for text that does not start with a number, the same value as when no code
      // was found.
      r.refusal_code = std::atoi(number.c_str());
    }
  }
  return r;
}

std::string NaviElement(std::string_view xml, std::string_view tag) {
  // The angle brackets are part of the search, so "server" does not match inside "<uploadServer>".
  // An opening tag with attributes is not matched.
  std::string open = "<" + std::string(tag) + ">";
  std::string close = "</" + std::string(tag) + ">";
  std::size_t b = xml.find(open);
  if (b == std::string_view::npos) return {};
  b += open.size();
  std::size_t e = xml.find(close, b);
  if (e == std::string_view::npos) return {};
  return std::string(Trim(xml.substr(b, e - b)));
}

// An empty body leaves the record untouched. Otherwise the server list is cleared only when a
// server element is found; without one, the backups from bs are appended to the existing list and
// the result is still kNaviErrNoServer.
int ParseNaviAnswer(const std::string& body, NaviRecord* record) {
  if (body.empty()) return kNaviErrNoServer;
  int result = kNaviErrNoServer;
  std::string server = NaviElement(body, "server");
  if (!server.empty()) {
    record->servers.clear();
    // The current port doubles as the default: an address without a port inherits the last one
    // stored in the record, from an earlier answer or from the entry just before it.
    SplitHostPort(server, &record->current_host, &record->current_port);
    record->servers.push_back({record->current_host, record->current_port});
    result = kNaviOk;
  }
  std::string upload = NaviElement(body, "uploadServer");
  if (!upload.empty()) SplitHostPort(upload, &record->upload_host, &record->upload_port);
  record->user_id = NaviElement(body, "userId");
  // A missing element reads as empty text, so type_flag defaults to false, open_flag to true, and
  // user_id is cleared.
  record->type_flag = NaviElement(body, "type") == "1";
  record->open_flag = NaviElement(body, "openMp") != "0";
  std::string bs = NaviElement(body, "bs");
  std::size_t pos = 0;
  while (pos < bs.size()) {
    std::size_t comma = bs.find(',', pos);
    if (comma == std::string::npos) comma = bs.size();
    std::string_view item = Trim(std::string_view(bs).substr(pos, comma - pos));
    // Advancing before the empty check keeps the loop moving when an item is skipped. After the
    // last item, pos is one past the end and the loop stops.
    pos = comma + 1;
    if (item.empty()) continue;  // a trailing comma, or two in a row
    SplitHostPort(item, &record->current_host, &record->current_port);
    record->servers.push_back({record->current_host, record->current_port});
  }
  return result;
}

}  // namespace VeskCloud
