// Outgoing HTTP on libcurl. Each feature keeps one process-wide client with its own time-outs.
// Only http and https URLs are followed (first request and every redirect), at most 10
// redirects; header values holding CR, LF or NUL are refused instead of sent; proxies come from
// the environment but loopback targets never go through one; no transparent compression; TLS
// verification on. Every address connected (redirects included) is checked before the
// connection opens: none reaches this server's own listening port (setOwnListenPort), and a
// request of narrower reach (Reach) refuses local addresses too.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/http.h"

namespace zm::http {

struct ClientOptions {
  // Limit on the whole exchange; 0: none.
  std::chrono::milliseconds total{0};
  // Limit on waiting for the reply's headers once the request is sent; 0: none.
  std::chrono::milliseconds headerWait{0};
  // How long an idle kept-alive connection is reused; 0: the library's default.
  std::chrono::seconds idleKeep{0};
  bool followRedirects = true;
  int maxRedirects = 10;
};

// An address as connected: "127.0.0.1" or "::1" and the port.
struct Peer {
  std::string ip;
  int port = 0;
  bool operator==(const Peer&) const = default;
};

// Where a request may connect. A URL that some outside party named (a link found in a fetched
// page, say) must not turn this program into a probe of the machine's own services or its
// local network: with publicOnly, loopback (127/8, ::1), private (10/8, 172.16/12,
// 192.168/16, fc00::/7), link-local (169.254/16, fe80::/10) and unspecified (0/8, ::)
// addresses are refused, IPv4-mapped IPv6 forms included, except `origin` (the address the page
// itself came from). Judged on the address connected, so a name that resolves to a local
// address is caught too. Such a request never goes through a proxy (the proxy would connect
// for us, wherever the URL points): it connects to the host it names or not at all.
struct Reach {
  bool publicOnly = false;
  Peer origin;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // sent when bodyFile is empty
  std::string bodyFile;        // send bytes of this file instead
  int64_t bodyFileOffset = 0;  // ... starting here
  int64_t bodyFileLength = -1; // ... this many (-1: to the end)
  std::string range;           // "1000-" sends "Range: bytes=1000-"
  // Called once the final reply's status and headers are known, before any body byte.
  // Returning false ends the exchange there: send() returns the head alone (no error), with
  // stoppedAtHead set, and the rest of the reply is never read.
  std::function<bool(int status, const Headers& headers)> onHead;
  // Receives the body in pieces instead of ClientResponse::body; returning false aborts.
  std::function<bool(const char* data, size_t n)> onBody;
  // Called while the transfer runs; returning false aborts (cancel).
  std::function<bool()> keepGoing;
  // Keep at most this many body bytes (-1: all; not with onBody). Reaching the cap ends the
  // exchange there without error, with ClientResponse::truncated set and the rest unread.
  int64_t maxBody = -1;
  // A failure while the final reply's body is being read (a time-out, a broken connection)
  // returns the reply with the body received so far and the failure in bodyError, instead of
  // an error.
  bool partialOnBodyError = false;
  Reach reach;
  // The exchange ends by then at the latest (as the client's own `total` would); one asked for
  // after it fails at once. The default: no deadline.
  std::chrono::steady_clock::time_point deadline{};
  // A transfer that moves no byte either way for this long fails (a peer that stopped reading
  // or writing); 0: no such limit. Checked about once a second.
  std::chrono::milliseconds stallLimit{0};
};

struct ClientResponse {
  int status = 0;
  std::string statusLine;  // "404 Not Found": code and reason as received
  Headers headers;
  std::string body;  // when no onBody was given
  bool stoppedAtHead = false;  // onHead ended the exchange
  std::string url;   // the URL of the last request made, after redirects
  bool truncated = false;  // maxBody was reached: more body bytes may have followed
  std::string bodyError;   // with partialOnBodyError: why the body ended early
  // The address the final reply came from; empty when the reply may have come through a proxy
  // (then the address connected was the proxy's, not that of the host the URL names).
  Peer peer;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  // Sends one request and reads its reply; any status is a reply, only transport failures
  // (and the refusals above) are errors. Safe to use from several threads at once.
  Result<ClientResponse> send(const ClientRequest& req);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A URL taken apart; a part the URL does not have is empty.
struct ParsedUrl {
  std::string url;     // the whole URL as the parser writes it back
  std::string scheme;  // lower-cased
  std::string host;
  std::string path;    // percent-decoded; empty also when it does not decode
};

// Parses `url`, an absolute URL of any scheme. With a base, `url` may also be a reference
// resolved against that base (which must parse itself). `encode` percent-encodes the bytes that
// need it (spaces, say) instead of refusing them. The error is the parser's own text, such as
// "Bad scheme" or "Port number was not a decimal number between 0 and 65535".
Result<ParsedUrl> parseUrl(const std::string& url, const std::string* base = nullptr, bool encode = false);

// The port this program listens on (loopback). From then on no outgoing request of any client
// connects to it on a loopback or unspecified address: a URL from outside must never make the
// server call itself. 0 (the default) lifts the rule.
void setOwnListenPort(int port);

// Must run once in main before any thread starts.
void clientGlobalInit();

}  // namespace zm::http
