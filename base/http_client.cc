#include "base/http_client.h"
#include "base/files.h"
#include "base/text.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zm::http {

namespace {

using Clock = std::chrono::steady_clock;

const char kCancelled[] = "operação cancelada";
const char kHeaderTimeout[] = "timeout awaiting response headers";
const char kDeadline[] = "request deadline exceeded";
// Idle handles kept for reuse (each keeps its own live connections).
constexpr size_t kMaxIdleHandles = 8;

// This program's own listening port (0: not known yet); see setOwnListenPort.
std::atomic<int> gOwnPort{0};

bool isTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s)
    if (!isTokenChar(c)) return false;
  return true;
}

// Control bytes other than tab would split or end the header line on the wire.
bool validFieldValue(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// The URL's scheme, lower-cased; "" when it has none.
std::string schemeOf(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    bool ok = std::isalpha(c) || (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "";
  }
  return lowerAscii(url.substr(0, colon));
}

std::string envOr(const char* a, const char* b) {
  const char* v = getenv(a);
  if (!v || !*v) v = b ? getenv(b) : nullptr;
  return v ? v : "";
}

enum class AddrKind { Public, Loopback, Unspecified, Local };

AddrKind kindOfV4(uint32_t a) {  // host byte order
  if ((a >> 24) == 127) return AddrKind::Loopback;
  if ((a >> 24) == 0) return AddrKind::Unspecified;
  if ((a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
      (a >> 16) == (169u << 8 | 254))
    return AddrKind::Local;
  return AddrKind::Public;
}

AddrKind kindOfV6(const in6_addr& a) {
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    uint32_t v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return kindOfV4(ntohl(v4));
  }
  if (IN6_IS_ADDR_LOOPBACK(&a)) return AddrKind::Loopback;
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return AddrKind::Unspecified;
  if ((a.s6_addr[0] & 0xfe) == 0xfc || (a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80)) return AddrKind::Local;
  return AddrKind::Public;
}

// Why connecting to `sa` is refused under `reach`; "" when it is not.
std::string refusalOf(const sockaddr_storage& sa, const Reach& reach) {
  char ip[INET6_ADDRSTRLEN] = "";
  int port = 0;
  AddrKind kind;
  if (sa.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
    inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
    port = ntohs(v4.sin_port);
    kind = kindOfV4(ntohl(v4.sin_addr.s_addr));
  } else if (sa.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    port = ntohs(v6.sin6_port);
    kind = kindOfV6(v6.sin6_addr);
  } else {
    return "conexão recusada: endereço de família desconhecida";
  }
  const std::string where = (sa.ss_family == AF_INET6 ? "[" + std::string(ip) + "]" : std::string(ip)) + ":" +
                            std::to_string(port);
  int own = gOwnPort.load();
  if (own > 0 && port == own && (kind == AddrKind::Loopback || kind == AddrKind::Unspecified))
    return "conexão recusada: " + where + " é o próprio servidor";
  if (reach.publicOnly && kind != AddrKind::Public && !(reach.origin == Peer{ip, port}))
    return "conexão recusada: " + where + " é um endereço local";
  return "";
}

// One exchange: the reply being parsed, the body going out, and why it was stopped.
struct Transfer {
  const ClientRequest* req = nullptr;
  const ClientOptions* opt = nullptr;
  ClientResponse* resp = nullptr;

  // The reply block being received; a new status line starts a new one, so redirects and
  // interim replies leave only the final reply's fields.
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> fields;

  // Response-header clock: runs from the moment the request is out until a final reply's
  // headers are complete; restarts for each followed redirect.
  bool headersDone = false;
  bool clockStarted = false;
  Clock::time_point clockStart;

  bool headCalled = false;
  bool stoppedAtHead = false;  // the caller had seen enough once the head arrived
  bool capped = false;         // the body reached req->maxBody
  std::string abortText;  // set when one of our callbacks stopped the transfer
  std::string refusal;    // why the last address refused by onOpenSocket was refused

  // Stall clock: restarts whenever a byte moves either way.
  int64_t moved = -1;
  Clock::time_point lastMove;

  // Request body source.
  const char* mem = nullptr;
  int fd = -1;
  int64_t fileOffset = 0;
  int64_t length = 0;
  int64_t pos = 0;

  Headers headers() const {
    Headers h;
    for (const auto& [k, v] : fields) h.add(k, v);
    return h;
  }

  bool callOnHead() {
    headCalled = true;
    if (!req->onHead) return true;
    if (req->onHead(status, headers())) return true;
    stoppedAtHead = true;
    return false;
  }
};

size_t onHeaderLine(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t total = size * n;
  std::string_view line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    size_t lead = rest.find_first_not_of(' ');
    t->statusLine = lead == std::string::npos ? "" : rest.substr(lead);
    t->status = std::atoi(t->statusLine.c_str());
    t->fields.clear();
    return total;
  }
  if (line.empty()) {
    if (t->status >= 200) {
      bool followed = t->opt->followRedirects && t->status >= 300 && t->status < 400 &&
                      t->headers().has("Location");
      if (followed) {
        t->clockStarted = false;
      } else {
        t->headersDone = true;
        // The final reply's head is known: tell the caller now, before any body byte arrives
        // (a progress display wants the length at once; a caller may stop here).
        if (!t->headCalled && !t->callOnHead()) return 0;
      }
    }
    return total;
  }
  if ((line[0] == ' ' || line[0] == '\t') && !t->fields.empty()) {
    t->fields.back().second += " " + std::string(trimAscii(line));
    return total;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return total;
  t->fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimAscii(line.substr(colon + 1))));
  return total;
}

size_t onBodyData(char* data, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t total = size * n;
  t->headersDone = true;
  if (!t->headCalled && !t->callOnHead()) return 0;
  if (t->req->onBody) {
    if (!t->req->onBody(data, total)) {
      t->abortText = kCancelled;
      return 0;
    }
    return total;
  }
  if (t->req->maxBody >= 0) {
    size_t room = static_cast<size_t>(t->req->maxBody) - std::min(static_cast<size_t>(t->req->maxBody), t->resp->body.size());
    if (total > room) {
      t->resp->body.append(data, room);
      t->capped = true;
      return 0;
    }
  }
  t->resp->body.append(data, total);
  return total;
}

int onProgress(void* ud, curl_off_t, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->req->keepGoing && !t->req->keepGoing()) {
    t->abortText = kCancelled;
    return 1;
  }
  if (auto stall = t->req->stallLimit; stall.count() > 0) {
    auto now = Clock::now();
    int64_t moved = static_cast<int64_t>(dlnow) + static_cast<int64_t>(ulnow);
    if (moved != t->moved) {
      t->moved = moved;
      t->lastMove = now;
    } else if (now - t->lastMove > stall) {
      t->abortText = "transfer stalled: no byte moved for " +
                     std::to_string(std::chrono::duration_cast<std::chrono::seconds>(stall).count()) + "s";
      return 1;
    }
  }
  // libcurl has no response-header limit of its own; this callback fires at least about once
  // a second while the transfer idles, so the limit holds to within a second.
  auto limit = t->opt->headerWait;
  if (t->headersDone || limit.count() <= 0) return 0;
  if (ultotal > 0 && ulnow < ultotal) return 0;  // the request body is still going out
  auto now = Clock::now();
  if (!t->clockStarted) {
    t->clockStarted = true;
    t->clockStart = now;
    return 0;
  }
  if (now - t->clockStart > limit) {
    t->abortText = kHeaderTimeout;
    return 1;
  }
  return 0;
}

size_t onUploadRead(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  int64_t left = t->length - t->pos;
  size_t want = size * n;
  if (left <= 0) return 0;
  if (static_cast<int64_t>(want) > left) want = static_cast<size_t>(left);
  if (t->mem) {
    std::memcpy(buf, t->mem + t->pos, want);
    t->pos += static_cast<int64_t>(want);
    return want;
  }
  ssize_t r;
  do {
    r = ::pread(t->fd, buf, want, t->fileOffset + t->pos);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    t->abortText = osErrorText("read " + t->req->bodyFile, errno);
    return CURL_READFUNC_ABORT;
  }
  if (r == 0) {
    // The file shrank after the length was announced.
    char msg[128];
    snprintf(msg, sizeof msg, "http: ContentLength=%lld with Body length %lld",
             static_cast<long long>(t->length), static_cast<long long>(t->pos));
    t->abortText = msg;
    return CURL_READFUNC_ABORT;
  }
  t->pos += r;
  return static_cast<size_t>(r);
}

// Every connection libcurl opens (to the server, a redirect's target or a proxy) passes here
// with its resolved address, so the check cannot be dodged by DNS or by a redirect.
curl_socket_t onOpenSocket(void* ud, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(ud);
  if (purpose == CURLSOCKTYPE_IPCXN) {
    sockaddr_storage sa{};
    std::memcpy(&sa, &a->addr, std::min<size_t>(a->addrlen, sizeof sa));
    if (std::string why = refusalOf(sa, t->req->reach); !why.empty()) {
      t->refusal = std::move(why);
      return CURL_SOCKET_BAD;
    }
  }
  // Handed straight to libcurl, which owns the socket and closes it.
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

// A redirect that keeps the body (307, 308) sends it again from the start.
int onUploadSeek(void* ud, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(ud);
  if (origin != SEEK_SET || offset < 0 || offset > t->length) return CURL_SEEKFUNC_FAIL;
  t->pos = offset;
  return CURL_SEEKFUNC_OK;
}

// Loopback targets never go through a proxy (local services and test fakes), whatever the
// environment says; the option replaces the variable, so the user's list is carried over.
std::string noProxyList() {
  std::string env(trimAscii(envOr("no_proxy", "NO_PROXY")));
  if (env == "*") return env;
  std::string list = env;
  if (!list.empty()) list += ",";
  return list + "localhost,127.0.0.1,::1";
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

std::string transportError(CURLcode rc, const char* errbuf) {
  std::string text = errbuf[0] ? std::string(trimAscii(errbuf)) : curl_easy_strerror(rc);
  if (rc == CURLE_UNSUPPORTED_PROTOCOL) {
    // libcurl words it "Protocol "ftp" not supported..."; name the scheme the usual way.
    size_t a = text.find('"');
    size_t b = a == std::string::npos ? a : text.find('"', a + 1);
    if (b != std::string::npos) return "unsupported protocol scheme \"" + lowerAscii(text.substr(a + 1, b - a - 1)) + "\"";
  }
  return text;
}

// One call of Client::send from request to reply: checked and prepared before a handle is
// taken, then set on the handle, performed, and read back.
class Exchange {
 public:
  Exchange(const ClientRequest& req, const ClientOptions& opt) : req_(req), opt_(opt) {
    t_.req = &req;
    t_.opt = &opt;
    t_.resp = &resp_;
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Refusals, the request body's source and the header lines: everything that can fail before
  // anything touches the network.
  Result<> prepare() {
    scheme_ = schemeOf(req_.url);
    if (scheme_ != "http" && scheme_ != "https") return fail("unsupported protocol scheme \"" + scheme_ + "\"");
    method_ = req_.method.empty() ? "GET" : req_.method;
    // Odd bytes in a refused name stay readable in the error text.
    auto quoted = [](std::string_view s) { return quoteForLog(s, LogQuoting::kAsciiControls); };
    if (!validToken(method_)) return fail("net/http: invalid method " + quoted(method_));
    for (const auto& [name, value] : req_.headers) {
      if (!validToken(name)) return fail("net/http: invalid header field name " + quoted(name));
      if (!validFieldValue(value)) return fail("net/http: invalid header field value for " + quoted(name));
    }
    if (!validFieldValue(req_.range)) return fail("net/http: invalid header field value for \"Range\"");
    if (req_.deadline != Clock::time_point{} && Clock::now() >= req_.deadline) return fail(kDeadline);
    if (Result<> r = prepareBody(); !r) return r;
    return prepareHeaders();
  }

  // Sets every option of the exchange on h.
  void configure(CURL* h) {
    errbuf_[0] = 0;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_URL, req_.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    curl_easy_setopt(h, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#endif
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, opt_.followRedirects ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, static_cast<long>(opt_.maxRedirects));
    // HTTP/2 has no reason phrase, and callers show "404 Not Found" as received.
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (long limit = timeLimitMs(); limit > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t_);
    // A kept connection was checked under the reach of the request that opened it.
    if (req_.reach.publicOnly) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
    if (opt_.idleKeep.count() > 0)
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(opt_.idleKeep.count()));

    if (req_.reach.publicOnly) {
      // Through a proxy the address connected is the proxy's, and the proxy would reach
      // whatever the URL names on our behalf: a URL from outside goes straight to its host, so
      // the address judged is that host's own. An empty proxy overrides the environment too.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
    } else {
      noProxy_ = noProxyList();
      curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
      // libcurl reads only the lower-case http_proxy (upper case is a CGI hazard for it).
      if (scheme_ == "http" && envOr("http_proxy", nullptr).empty()) {
        upperProxy_ = envOr("HTTP_PROXY", nullptr);
        if (!upperProxy_.empty()) curl_easy_setopt(h, CURLOPT_PROXY, upperProxy_.c_str());
      }
    }
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t_);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t_);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t_);
    if (!req_.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, req_.range.c_str());
    configureMethod(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.list);
  }

  // The reply of a performed exchange, or its failure in our words.
  Result<ClientResponse> reply(CURL* h, CURLcode rc) {
    if (rc == CURLE_OK && !t_.headCalled && !t_.callOnHead()) rc = CURLE_WRITE_ERROR;
    if (rc != CURLE_OK && !t_.stoppedAtHead && !t_.capped) {
      std::string text = !t_.abortText.empty()                                ? t_.abortText
                         : rc == CURLE_COULDNT_CONNECT && !t_.refusal.empty() ? t_.refusal
                         : rc == CURLE_OPERATION_TIMEDOUT && deadlineBinds()  ? kDeadline
                                                                              : transportError(rc, errbuf_);
      if (!req_.partialOnBodyError || !t_.headCalled) return fail(text);
      resp_.bodyError = text;
    }
    resp_.truncated = t_.capped;

    resp_.status = t_.status;
    if (resp_.status == 0) {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      resp_.status = static_cast<int>(code);
    }
    resp_.statusLine = t_.statusLine;
    resp_.headers = t_.headers();
    resp_.stoppedAtHead = t_.stoppedAtHead;
    char* effective = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) resp_.url = effective;
    // Through a proxy the primary address is the proxy's, which says nothing of the host the
    // URL names; libcurl (before 8.7) does not tell whether one was used, so any reply that may
    // have come through one has no peer.
    if (!mayUseProxy(resp_.url)) {
      char* ip = nullptr;
      long port = 0;
      if (curl_easy_getinfo(h, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) resp_.peer.ip = ip;
      if (curl_easy_getinfo(h, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) resp_.peer.port = static_cast<int>(port);
    }
    return std::move(resp_);
  }

 private:
  // Whether a request to `url` may have gone through a proxy: one is set in the environment
  // and the host is not one that never goes through one. Errs towards yes (the user's own
  // no_proxy list is not matched here).
  bool mayUseProxy(const std::string& url) const {
    if (req_.reach.publicOnly) return false;
    bool anyProxy = false;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      anyProxy = anyProxy || !envOr(name, nullptr).empty();
    if (!anyProxy || trimAscii(envOr("no_proxy", "NO_PROXY")) == "*") return false;
    Result<ParsedUrl> u = parseUrl(url);
    if (!u) return true;
    std::string host = lowerAscii(u->host);
    return host != "localhost" && host != "127.0.0.1" && host != "[::1]" && host != "::1";
  }

  // The request's deadline is nearer than the client's own limit on the whole exchange.
  bool deadlineBinds() const {
    return req_.deadline != Clock::time_point{} &&
           (opt_.total.count() <= 0 || req_.deadline < start_ + opt_.total);
  }

  // CURLOPT_TIMEOUT_MS for this exchange; 0: none.
  long timeLimitMs() {
    start_ = Clock::now();
    if (!deadlineBinds()) return static_cast<long>(opt_.total.count());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(req_.deadline - start_).count();
    return static_cast<long>(std::max<int64_t>(left, 1));
  }

  Result<> prepareBody() {
    hasFile_ = !req_.bodyFile.empty();
    hasBody_ = hasFile_ || !req_.body.empty();
    if (!hasFile_) {
      t_.mem = req_.body.data();
      t_.length = static_cast<int64_t>(req_.body.size());
      return {};
    }
    file_.reset(::open(req_.bodyFile.c_str(), O_RDONLY | O_CLOEXEC));
    if (file_.get() < 0) return fail(osErrorText("open " + req_.bodyFile, errno));
    t_.fd = file_.get();
    struct stat st;
    if (::fstat(t_.fd, &st) != 0) return fail(osErrorText("stat " + req_.bodyFile, errno));
    int64_t offset = req_.bodyFileOffset < 0 ? 0 : req_.bodyFileOffset;
    int64_t avail = st.st_size > offset ? st.st_size - offset : 0;
    t_.fileOffset = offset;
    t_.length = req_.bodyFileLength < 0 ? avail : req_.bodyFileLength;
    return {};
  }

  Result<> prepareHeaders() {
    bool userContentType = false, userExpect = false;
    for (const auto& [name, value] : req_.headers) {
      if (equalFoldAscii(name, "Content-Type")) userContentType = true;
      if (equalFoldAscii(name, "Expect")) userExpect = true;
      // "Name:" alone (or followed by white space only) would tell libcurl to drop the field;
      // "Name;" sends it empty, which is what a receiver makes of white space anyway.
      bool blank = value.find_first_not_of(" \t") == std::string::npos;
      bool ok = blank ? headers_.add(name + ";") : headers_.add(name + ": " + value);
      if (!ok) return fail("out of memory");
    }
    // Large bodies would otherwise wait for a "100 Continue" that many servers never send.
    if (!userExpect && !headers_.add("Expect:")) return fail("out of memory");
    // libcurl labels every POST as a form unless told otherwise; send only what the caller set.
    if (method_ == "POST" && !userContentType && !headers_.add("Content-Type:")) return fail("out of memory");
    return {};
  }

  void configureMethod(CURL* h) {
    auto streamBody = [&] {
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onUploadRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &t_);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onUploadSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &t_);
    };
    if (method_ == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (method_ == "GET" && !hasBody_) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method_ == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      if (hasFile_) {
        streamBody();
      } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req_.body.data());
      }
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t_.length));
    } else if (method_ == "PUT" || hasBody_) {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      streamBody();
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t_.length));
      if (method_ != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
    }
  }

  const ClientRequest& req_;
  const ClientOptions& opt_;
  ClientResponse resp_;
  Fd file_;  // the request body's file, when it comes from one
  Transfer t_;
  std::string scheme_, method_;
  bool hasFile_ = false, hasBody_ = false;
  SList headers_;
  char errbuf_[CURL_ERROR_SIZE];
  std::string noProxy_, upperProxy_;
  Clock::time_point start_;
};

}  // namespace

struct Client::Impl {
  ClientOptions opt;
  std::mutex mu;
  std::vector<CURL*> idle;

  CURL* take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }

  void give(CURL* h) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl_easy_cleanup(h);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  clientGlobalInit();
  impl_->opt = options;
}

Client::~Client() {
  for (CURL* h : impl_->idle) curl_easy_cleanup(h);
}

Result<ClientResponse> Client::send(const ClientRequest& req) {
  Exchange x(req, impl_->opt);
  if (Result<> r = x.prepare(); !r) return std::unexpected(r.error());
  CURL* h = impl_->take();
  if (!h) return fail("http client: no handle");
  struct HandleReturn {
    Client::Impl* impl;
    CURL* h;
    // Clears every option, so no pointer into this call's locals stays behind; the handle's
    // live connections stay for reuse.
    ~HandleReturn() {
      curl_easy_reset(h);
      impl->give(h);
    }
  } handleReturn{impl_.get(), h};
  x.configure(h);
  return x.reply(h, curl_easy_perform(h));
}

Result<ParsedUrl> parseUrl(const std::string& url, const std::string* base, bool encode) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail("out of memory");
  const unsigned flags = CURLU_NON_SUPPORT_SCHEME | (encode ? CURLU_URLENCODE : 0u);
  if (base) {
    if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, base->c_str(), flags); rc != CURLUE_OK)
      return fail(curl_url_strerror(rc));
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned getFlags) {
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u.get(), which, &text, getFlags) == CURLUE_OK && text) out = text;
    curl_free(text);
    return out;
  };
  ParsedUrl p;
  p.url = part(CURLUPART_URL, 0);
  p.scheme = lowerAscii(part(CURLUPART_SCHEME, 0));
  p.host = part(CURLUPART_HOST, 0);
  p.path = part(CURLUPART_PATH, CURLU_URLDECODE);
  return p;
}

void setOwnListenPort(int port) { gOwnPort.store(port); }

void clientGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace zm::http
