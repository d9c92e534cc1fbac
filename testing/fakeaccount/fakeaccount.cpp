/*
 * Runs a scripted HTTPS server inside the test process, with one listener per origin given to
 * Start and a certificate from a CA made for this instance. An accept thread per listener gives
 * each connection its own thread, which reads a request, picks the scripted answer, records the
 * request and then answers, cuts or resets. The transport options lead a client here by trusting
 * that CA, resolving the hosts and swapping the ports. Scripts, records and connections share one
 * State under a single mutex and condition variable. Stop ends the accept threads before the
 * connection threads.
 */
#include "testing/fakeaccount/fakeaccount.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/resolver.h"
#include "base/ssl_socket.h"
#include "base/unicode.h"

namespace quilo::fakeaccount {
namespace {

// A status with no entry gets the word "Status", so a script may use any number and the status
// line still has a phrase.
std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

struct ParsedOrigin {
  std::string host;
  uint16_t port = 443;
};

base::Result<ParsedOrigin> ParseOrigin(std::string_view origin) {
  constexpr std::string_view kPrefix = "https://";
  if (!origin.starts_with(kPrefix)) return base::Fail(ErrFakeStart);
  std::string_view rest = origin.substr(kPrefix.size());
  if (rest.empty() || rest.find_first_of("/?#@") != std::string_view::npos) {
    return base::Fail(ErrFakeStart);
  }
  ParsedOrigin p;
  size_t colon = rest.rfind(':');
  if (colon != std::string_view::npos && rest.find(']') == std::string_view::npos) {
    auto hp = base::HostPort::Parse(rest);
    if (!hp) return base::Fail(ErrFakeStart);
    p.host = hp->host;
    p.port = hp->port;
  } else {
    p.host = std::string(rest);
  }
  if (p.host.empty()) return base::Fail(ErrFakeStart);
  return p;
}

// Returns a descriptor the caller must close, or -1 with nothing left open. Port 0 lets the kernel
// choose a free port, which LocalPort then reads back. Without listen_too the port is held, but a
// connection to it is refused.
int ListenSocket(const base::IpAddress& address, uint16_t port, bool listen_too) {
  int fd = socket(address.IsV6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a fixed port be bound again while connections of an earlier run are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (address.IsV6()) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    std::copy_n(address.bytes().data(), 16, reinterpret_cast<uint8_t*>(&sa.sin6_addr));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::copy_n(address.bytes().data(), 4, reinterpret_cast<uint8_t*>(&sa.sin_addr));
    rc = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  if (rc != 0 || (listen_too && listen(fd, 128) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port in host byte order, or 0 when the socket cannot be queried.
uint16_t LocalPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// Digits in the given base, nothing else; nullopt when empty, malformed or too large.
std::optional<size_t> ParseSize(std::string_view s, int base) {
  // Twelve digits are the limit, which keeps the sum below from overflowing: even in base 16 the
  // largest value is 2^48 - 1.
  if (s.empty() || s.size() > 12) return std::nullopt;
  size_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (base == 16 && (ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
      // Setting bit 0x20 folds the letter to lower case: 'F' (0x46) becomes 'f' (0x66), so d is
      // 102 - 97 + 10 = 15.
      d = (ch | 0x20) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    v = v * static_cast<size_t>(base) + static_cast<size_t>(d);
  }
  return v;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};

}  // namespace

// Sets no Content-Length; Serve adds it from the body's size when the headers do not frame the
// answer themselves.
Answer Answer::Json(int status, std::string body) {
  Answer a;
  a.status = status;
  a.headers = {{"Content-Type", "application/json"}};
  a.body = std::move(body);
  return a;
}

Answer Answer::Status(int status) {
  Answer a;
  a.status = status;
  return a;
}

// Serve acts on this fault only after the request was read and recorded, so the test still sees
// the request although the client gets no answer.
Answer Answer::Reset() {
  Answer a;
  a.fault = Fault::kReset;
  return a;
}

// Counts repeats too, ignoring case, so a test can tell a header sent twice from one sent once;
// Header returns just the first value.
int Recorded::Count(std::string_view name) const {
  int n = 0;
  for (const http::Header& h : headers) n += base::EqualFold(h.name, name) ? 1 : 0;
  return n;
}

std::optional<std::string> Recorded::Header(std::string_view name) const {
  for (const http::Header& h : headers) {
    if (base::EqualFold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

// Names in the order they arrived and in the client's own spelling, repeats included.
std::vector<std::string> Recorded::HeaderNames() const {
  std::vector<std::string> out;
  for (const http::Header& h : headers) out.push_back(h.name);
  return out;
}

// Held by unique_ptr in State, so the pointer its accept thread uses stays valid while the vector
// grows.
struct Listener {
  std::string origin;
  ParsedOrigin parsed;
  base::IpAddress address;
  int fd = -1;
  int dead_fd = -1;  // bound but never listening: connecting to it is refused
  uint16_t port = 0;
  uint16_t dead_port = 0;
  std::thread thread;
};

struct Connection {
  std::string origin;
  int fd = -1;
  std::thread thread;
  // Set under the lock as the connection thread's last act, after its socket was closed;
  // ReapLocked relies on that to join without a long wait.
  bool done = false;
  // Waiting for the first byte of the next request, with nothing read ahead. Cleared (under the
  // lock) before any byte of it is consumed, so that Drain can tell a quiet connection from one
  // whose request is still on its way in.
  bool idle = false;
};

struct FakeAccount::State {
  std::unique_ptr<testca::TestCA> ca;
  std::unique_ptr<SSL_CTX, SslCtxFree> ssl;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::vector<std::string> origins;
  // An eventfd that Stop writes once and nobody reads, so it stays readable and wakes the accept
  // loop of every listener, not just the first to look.
  int wake_fd = -1;

  // Guards the fields below and the fd, done and idle of each connection. The fields above are
  // filled by Start before a thread runs, which is why Find and the accept loops read them without
  // the lock.
  mutable std::mutex mu;
  // Shared by held and delayed answers, WaitForRequests and Drain, each with its own condition, so
  // a change must be announced with notify_all: notify_one could wake the wrong waiter.
  mutable std::condition_variable cv;
  bool stopping = false;
  // Stays true after Release, so later held answers pass at once until Hold clears it.
  bool released = false;
  // Keyed by origin, method and path, where the empty origin stands for every origin. The path is
  // matched without its query.
  std::map<std::tuple<std::string, std::string, std::string>, Answer> scripts;
  std::map<std::tuple<std::string, std::string, std::string>, std::deque<Answer>> once;
  std::map<std::string, bool> refuse;
  std::map<std::string, bool> resolve_fail;
  std::vector<Recorded> records;
  // A list because the connection threads keep a Connection pointer: erasing a neighbour or
  // splicing the elements into another list leaves their addresses unchanged.
  std::list<Connection> connections;

  const Listener* Find(std::string_view origin) const {
    for (const auto& l : listeners) {
      if (l->origin == origin) return l.get();
    }
    return nullptr;
  }

  // Queued one-time answers go before lasting ones, and within each kind the exact origin goes
  // before the empty one. So a Once for "" beats an On for the exact origin. A one-time answer is
  // used up here, before the request's body is read; with no script at all the answer is a 404.
  Answer Pick(const std::string& origin, const std::string& method, const std::string& path) {
    std::lock_guard lock(mu);
    for (const std::string& o : {origin, std::string()}) {
      auto q = once.find({o, method, path});
      if (q != once.end() && !q->second.empty()) {
        Answer a = std::move(q->second.front());
        q->second.pop_front();
        return a;
      }
    }
    for (const std::string& o : {origin, std::string()}) {
      auto s = scripts.find({o, method, path});
      if (s != scripts.end()) return s->second;
    }
    return Answer::Status(404);
  }

  void AcceptLoop(Listener* l);
  void Serve(Connection* c, SSL* ssl);
  void ReapLocked();
  bool QuietLocked() const;
  void SetIdle(Connection* c, bool idle);
};

namespace {

// How a request's body is framed, from its head.
struct BodyForm {
  size_t content_length = 0;
  bool chunked = false;
};

// Reads one HTTP/1.1 request head. False at end of stream or on a malformed head.
bool ReadHead(SSL* ssl, std::string& buffer, Recorded& rec, bool& keep_alive, BodyForm& form) {
  char chunk[16384];
  size_t end;
  // The buffer may already hold a whole head, read together with the previous request, and then no
  // read is made. The size is checked before each read, so an endless head is given up soon after
  // 65536 bytes.
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (buffer.size() > 65536) return false;
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  std::string head = buffer.substr(0, end);
  // Bytes after the blank line belong to the body or to the next request and stay in the buffer
  // for ReadBody.
  buffer.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  // The target lies between the first and the last space. "GET /a?b=1 HTTP/1.1" has them at 3 and
  // 10, so the target is the 6 characters "/a?b=1", the path "/a" and the query "b=1". A line with
  // a single space has sp1 == sp2 and is refused.
  size_t sp1 = request_line.find(' ');
  size_t sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  rec.method = request_line.substr(0, sp1);
  rec.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t q = rec.target.find('?');
  rec.path = rec.target.substr(0, q);
  rec.query = q == std::string::npos ? "" : rec.target.substr(q + 1);
  keep_alive = true;
  size_t content_length = 0;
  bool chunked = false;
  // A request without headers has no line end left in head, since the blank line was cut off;
  // starting at the end skips the loop. The last header lacks its line end for the same reason,
  // hence the fallback to head.size() below.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    pos = next + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (base::EqualFold(name, "Content-Length")) {
      auto n = ParseSize(value, 10);
      if (!n) return false;
      content_length = *n;
    }
    if (base::EqualFold(name, "Transfer-Encoding") && base::EqualFold(value, "chunked")) {
      chunked = true;
    }
    if (base::EqualFold(name, "Connection") && base::EqualFold(value, "close")) keep_alive = false;
    // Moves name and value away, so the checks on them must come before this line.
    rec.headers.push_back({std::move(name), std::move(value)});
  }
  form.content_length = content_length;
  form.chunked = chunked;
  return true;
}

// Reads bytes until the buffer holds at least need of them. False at end of stream.
bool Fill(SSL* ssl, std::string& buffer, size_t need) {
  char chunk[16384];
  // A read may bring more than was asked for. Callers take only their part off the front and leave
  // the rest for the next step.
  while (buffer.size() < need) {
    int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Reads the body of a request whose head was read. False at end of stream or on a malformed
// body.
bool ReadBody(SSL* ssl, std::string& buffer, Recorded& rec, const BodyForm& form) {
  const size_t content_length = form.content_length;
  auto fill = [&](size_t need) { return Fill(ssl, buffer, need); };
  if (form.chunked) {
    // Example: for "5\r\nhello\r\n0\r\n\r\n" the size line (3 bytes) is dropped, 7 bytes are
    // awaited, "hello" goes to the body and its line end is dropped with it. The zero chunk then
    // takes the last 5 bytes and ends the loop.
    for (;;) {
      size_t eol;
      while ((eol = buffer.find("\r\n")) == std::string::npos) {
        if (!fill(buffer.size() + 1)) return false;
      }
      std::string_view size_text(buffer.data(), eol);
      // Drops a chunk extension: "5;x=1" is parsed as "5".
      size_text = size_text.substr(0, size_text.find(';'));
      auto parsed = ParseSize(size_text, 16);
      // The limit of 64 MiB (67,108,864 bytes) holds for each chunk, and below for a body with a
      // Content-Length. It is checked before reading, so a huge announced size does not fill
      // memory.
      if (!parsed || *parsed > (64u << 20)) return false;
      size_t size = *parsed;
      buffer.erase(0, eol + 2);
      if (!fill(size + 2)) return false;
      rec.body.append(buffer, 0, size);
      buffer.erase(0, size + 2);
      if (size == 0) break;
    }
  } else {
    if (content_length > 64u << 20) return false;
    if (!fill(content_length)) return false;
    rec.body = buffer.substr(0, content_length);
    buffer.erase(0, content_length);
  }
  return true;
}

// SSL_write takes its length as an int, so at most 1 MiB is offered per call and the part written
// is dropped from the front. Empty data succeeds without a call. After false the connection is of
// no further use.
bool WriteAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

// Needs mu held. Joining under the lock cannot deadlock, because a thread sets done in its last
// locked section and needs the lock no more. Unfinished connections are left alone.
void FakeAccount::State::ReapLocked() {
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->done && it->thread.joinable()) {
      it->thread.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

void FakeAccount::State::AcceptLoop(Listener* l) {
  for (;;) {
    pollfd fds[2] = {{l->fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    // Accepted under the lock (the listener does not block), so that Drain never sees a
    // connection that has left the backlog but is not on the list yet.
    std::lock_guard lock(mu);
    // Checked under the same lock under which Stop sets the flag, so no connection is added once
    // stopping is set.
    if (stopping) return;
    int cfd = accept4(l->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) continue;
    int one = 1;
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ReapLocked();
    connections.emplace_back();
    Connection* c = &connections.back();
    c->origin = l->origin;
    c->fd = cfd;
    SSL* ssl = SSL_new(this->ssl.get());
    if (ssl == nullptr) {
      close(cfd);
      c->fd = -1;
      c->done = true;
      continue;
    }
    base::SslSetSocket(ssl, cfd);  // on failure the handshake fails at once
    // Started while the lock is still held: the new thread cannot set done before c->thread is
    // assigned, as that takes the lock too.
    c->thread = std::thread([this, c, ssl] { Serve(c, ssl); });
    cv.notify_all();
  }
}

// Notifies on both changes, so Drain looks again as soon as a connection falls quiet.
void FakeAccount::State::SetIdle(Connection* c, bool idle) {
  std::lock_guard lock(mu);
  c->idle = idle;
  cv.notify_all();
}

// Needs mu held. Quiet means that no listener has a connection waiting, and each unfinished
// connection is idle with no byte in its socket.
bool FakeAccount::State::QuietLocked() const {
  for (const auto& l : listeners) {
    pollfd p{l->fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 0) return false;  // a connection waits to be accepted
  }
  for (const Connection& c : connections) {
    if (c.done) continue;
    if (!c.idle) return false;  // in its handshake, reading a request or answering one
    // The idle flag alone is not enough: bytes may have arrived while the thread has not yet woken
    // from its poll to clear it.
    int unread = 0;
    if (ioctl(c.fd, FIONREAD, &unread) != 0 || unread != 0) return false;
  }
  return true;
}

void FakeAccount::State::Serve(Connection* c, SSL* ssl) {
  std::string buffer;
  bool reset = false;
  // A failed handshake records nothing and goes straight to the clean-up at the end.
  if (SSL_accept(ssl) == 1) {
    const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    for (;;) {
      Recorded rec;
      rec.origin = c->origin;
      rec.sni = sni ? sni : "";
      bool keep_alive = true;
      // Polls the socket only when no byte of the next request is held here or inside the SSL
      // object. Otherwise the poll could wait for ever for data that has already left the socket.
      if (buffer.empty() && SSL_pending(ssl) == 0) {
        // Wait for the next request (or the end) without consuming any of it.
        SetIdle(c, true);
        pollfd p{c->fd, POLLIN, 0};
        while (poll(&p, 1, -1) < 0 && errno == EINTR) {
        }
        SetIdle(c, false);
      }
      BodyForm form;
      if (!ReadHead(ssl, buffer, rec, keep_alive, form)) break;
      Answer a = Pick(c->origin, rec.method, rec.path);
      // Decided before ReadBody, so the client is cut off in the middle of its upload. With a
      // Content-Length of 1000 the thread waits for 500 bytes and records at most those, even if
      // more have arrived. A chunked body has no known length, so none of it is awaited.
      if (a.fault == Answer::Fault::kCutUpload) {
        const size_t half = form.chunked ? 0 : form.content_length / 2;
        (void)Fill(ssl, buffer, half);
        rec.body = buffer.substr(0, std::min(half, buffer.size()));
        std::lock_guard lock(mu);
        records.push_back(std::move(rec));
        cv.notify_all();
        reset = true;
        break;
      }
      if (!ReadBody(ssl, buffer, rec, form)) break;
      if (a.respond) {
        // Moved out first because its result overwrites a, the object that holds it. It runs
        // without mu, so it may call methods of the fake that take the lock, and its answer brings
        // its own delay, hold and fault.
        auto respond = std::move(a.respond);
        a = respond(rec);
      }
      const bool is_head = rec.method == "HEAD";
      {
        std::unique_lock lock(mu);
        // Recorded before the delay and the hold, so a test can wait for the request to arrive
        // while its answer is still held back.
        records.push_back(std::move(rec));
        cv.notify_all();
        if (a.delay.count() > 0) {
          // Stop ends the delay early, while Release has no effect on it.
          cv.wait_for(lock, a.delay, [&] { return stopping; });
        }
        if (a.hold) cv.wait(lock, [&] { return stopping || released; });
        // On a stop the request stays recorded but gets no answer.
        if (stopping) break;
      }
      if (a.fault == Answer::Fault::kReset) {
        reset = true;
        break;
      }
      if (a.fault == Answer::Fault::kClose) break;
      std::string head = "HTTP/1.1 " + std::to_string(a.status) + " " + Reason(a.status) + "\r\n";
      bool has_length = false;
      for (const http::Header& h : a.headers) {
        head += h.name + ": " + h.value + "\r\n";
        // A framed answer (Content-Length or Transfer-Encoding given) keeps its own framing.
        has_length = has_length || base::EqualFold(h.name, "Content-Length") ||
                     base::EqualFold(h.name, "Transfer-Encoding");
      }
      // A HEAD answer still announces the length its body would have, but 204 and 304 get neither
      // a length added nor a body.
      bool no_body = a.status == 204 || a.status == 304 || is_head;
      if (!has_length && !(a.status == 204 || a.status == 304)) {
        head += "Content-Length: " + std::to_string(a.body.size()) + "\r\n";
      }
      if (!keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      if (!WriteAll(ssl, head)) break;
      // The head has already promised the full body: for 10 bytes it says Content-Length: 10, 5
      // are sent, and the connection then closes.
      if (a.fault == Answer::Fault::kCutAnswer) {
        (void)WriteAll(ssl, std::string_view(a.body).substr(0, a.body.size() / 2));
        break;
      }
      if (!no_body && !WriteAll(ssl, a.body)) break;
      if (!keep_alive) break;
    }
  }
  if (reset) {
    // Lingering with a zero timeout makes close drop unsent data and send a TCP reset. The TLS
    // shutdown is skipped here, so the client does not see an orderly end.
    linger lg{1, 0};
    setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  } else {
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  // Closing and clearing fd under the lock keeps Stop and SetRefuse from shutting down a
  // descriptor number that the system has since given to another socket.
  std::lock_guard lock(mu);
  close(c->fd);
  c->fd = -1;
  c->done = true;
  cv.notify_all();
}

FakeAccount::FakeAccount(std::shared_ptr<State> state) : state_(std::move(state)) {}

FakeAccount::~FakeAccount() { Stop(); }

base::Result<std::unique_ptr<FakeAccount>> FakeAccount::Start(std::vector<std::string> origins) {
  std::vector<OriginSpec> specs;
  for (std::string& o : origins) specs.push_back({std::move(o), ""});
  return Start(std::move(specs));
}

base::Result<std::unique_ptr<FakeAccount>> FakeAccount::Start(std::vector<OriginSpec> origins) {
  auto state = std::make_shared<State>();
  auto ca = testca::TestCA::Make("Quilo Fake Account Root");
  if (!ca) return base::Fail(ca.error());
  state->ca = std::make_unique<testca::TestCA>(std::move(*ca));

  std::vector<std::string> names;
  for (const OriginSpec& spec : origins) {
    auto p = ParseOrigin(spec.origin);
    if (!p) return base::Fail(p.error());
    auto l = std::make_unique<Listener>();
    l->origin = spec.origin;
    l->parsed = *p;
    uint16_t port = 0;
    // Without a bind address the listener takes a free port on the loopback address, so fakes
    // running side by side do not collide.
    l->address = base::IpAddress::V4({127, 0, 0, 1});
    if (!spec.bind.empty()) {
      auto hp = base::HostPort::Parse(spec.bind);
      if (!hp) return base::Fail(hp.error());
      auto ip = base::IpAddress::Parse(hp->host);
      if (!ip) return base::Fail(ip.error());
      l->address = *ip;
      port = hp->port;
    }
    l->fd = ListenSocket(l->address, port, true);
    // The second socket holds its port for as long as the fake runs, so no other program can
    // listen there and answer a client that is meant to be refused.
    l->dead_fd = ListenSocket(l->address, 0, false);
    if (l->fd < 0 || l->dead_fd < 0) {
      if (l->fd >= 0) close(l->fd);
      if (l->dead_fd >= 0) close(l->dead_fd);
      return base::Fail(base::Wrap(ErrFakeStart, "listen for " + spec.origin + ": %w"));
    }
    // A waiting connection can vanish between poll and accept. A blocking accept would then sleep
    // with mu held and stall the whole fake.
    fcntl(l->fd, F_SETFL, fcntl(l->fd, F_GETFL) | O_NONBLOCK);
    l->port = LocalPort(l->fd);
    l->dead_port = LocalPort(l->dead_fd);
    // Origins may share a host and differ in port; the one certificate for all listeners needs
    // each host once, and so is issued after this loop.
    if (std::find(names.begin(), names.end(), p->host) == names.end()) names.push_back(p->host);
    state->origins.push_back(spec.origin);
    state->listeners.push_back(std::move(l));
  }

  auto issued = state->ca->IssueServer(names);
  if (!issued) return base::Fail(issued.error());
  state->ssl.reset(SSL_CTX_new(TLS_server_method()));
  if (!state->ssl) return base::Fail(ErrFakeStart);
  SSL_CTX_set_min_proto_version(state->ssl.get(), TLS1_2_VERSION);
  {
    BIO* cb = BIO_new_mem_buf(issued->cert_pem.data(), static_cast<int>(issued->cert_pem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(issued->key_pem.data(), static_cast<int>(issued->key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    bool ok = cert && key && SSL_CTX_use_certificate(state->ssl.get(), cert) == 1 &&
              SSL_CTX_use_PrivateKey(state->ssl.get(), key) == 1;
    // The context took its own references, so these are released on success and failure alike;
    // both calls accept null.
    X509_free(cert);
    EVP_PKEY_free(key);
    if (!ok) return base::Fail(ErrFakeStart);
  }

  state->wake_fd = eventfd(0, EFD_CLOEXEC);
  if (state->wake_fd < 0) return base::Fail(ErrFakeStart);
  // Started last, once nothing can fail any more. The threads hold a plain State pointer, which
  // stays valid because Stop joins them before the fake lets go of the State.
  for (auto& l : state->listeners) {
    Listener* raw = l.get();
    raw->thread = std::thread([s = state.get(), raw] { s->AcceptLoop(raw); });
  }
  return std::unique_ptr<FakeAccount>(new FakeAccount(std::move(state)));
}

// Only the first call does the work; a later one returns at once. The accept threads are joined
// before the sockets are shut, so no connection can appear after that pass and be missed.
void FakeAccount::Stop() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.stopping) return;
    s.stopping = true;
    s.cv.notify_all();
  }
  uint64_t one = 1;
  if (s.wake_fd >= 0) (void)!write(s.wake_fd, &one, sizeof one);
  for (auto& l : s.listeners) {
    if (l->thread.joinable()) l->thread.join();
  }
  {
    std::lock_guard lock(s.mu);
    for (Connection& c : s.connections) {
      // Wakes a thread blocked in poll or in an SSL read or write. The descriptor itself is closed
      // by that thread.
      if (c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
    }
  }
  // Connection threads finish on their own once their sockets are shut; join them outside the
  // lock, which they take on the way out.
  std::list<Connection> connections;
  {
    std::lock_guard lock(s.mu);
    connections.splice(connections.end(), s.connections);
  }
  for (Connection& c : connections) {
    if (c.thread.joinable()) c.thread.join();
  }
  // Closed only now, when no accept loop can be polling them.
  for (auto& l : s.listeners) {
    close(l->fd);
    close(l->dead_fd);
  }
  if (s.wake_fd >= 0) close(s.wake_fd);
  s.wake_fd = -1;
}

const testca::TestCA& FakeAccount::ca() const { return *state_->ca; }
const std::vector<std::string>& FakeAccount::origins() const { return state_->origins; }

uint16_t FakeAccount::ListenPort(std::string_view origin) const {
  const Listener* l = state_->Find(origin);
  return l ? l->port : 0;
}

namespace {

// Holds the State weakly, so a transport that outlives the fake does not keep it alive; its
// lookups of names then fail as not found.
class FakeResolver final : public base::Resolver {
 public:
  explicit FakeResolver(std::weak_ptr<FakeAccount::State> state) : state_(std::move(state)) {}
  base::Result<std::vector<base::IpAddress>> Lookup(const base::Context&, std::string_view host,
                                                    Want) override;

 private:
  std::weak_ptr<FakeAccount::State> state_;
};

}  // namespace

base::Result<std::vector<base::IpAddress>> FakeResolver::Lookup(const base::Context&,
                                                                std::string_view host, Want) {
  // An address literal is returned as it is, even after the fake is gone, and is not affected by
  // SetResolveFail.
  if (auto ip = base::IpAddress::Parse(host)) return std::vector<base::IpAddress>{*ip};
  auto state = state_.lock();
  if (!state) return base::Fail(base::ErrNameNotFound);
  std::lock_guard lock(state->mu);
  // When origins share a host, the first in the order given to Start decides both the address and
  // the failure.
  for (const auto& l : state->listeners) {
    if (l->parsed.host != host) continue;
    auto f = state->resolve_fail.find(l->origin);
    if (f != state->resolve_fail.end() && f->second) {
      return base::Fail(base::Wrap(base::ErrNameNotFound, "lookup " + std::string(host) + ": %w"));
    }
    return std::vector<base::IpAddress>{l->address};
  }
  return base::Fail(base::Wrap(base::ErrNameNotFound, "lookup " + std::string(host) + ": %w"));
}

std::shared_ptr<base::Resolver> FakeAccount::Resolver() const {
  return std::make_shared<FakeResolver>(state_);
}

http::Transport::Options FakeAccount::TransportOptions() const {
  http::Transport::Options o;
  (void)o.roots.AddPem(state_->ca->cert_pem());
  o.resolver = Resolver();
  std::weak_ptr<State> weak = state_;
  o.connect_to = [weak](std::string_view host, uint16_t port) -> std::optional<base::HostPort> {
    auto state = weak.lock();
    if (!state) return std::nullopt;
    std::lock_guard lock(state->mu);
    for (const auto& l : state->listeners) {
      if (l->parsed.host != host || l->parsed.port != port) continue;
      auto r = state->refuse.find(l->origin);
      bool refused = r != state->refuse.end() && r->second;
      return base::HostPort{l->parsed.host, refused ? l->dead_port : l->port};
    }
    return std::nullopt;
  };
  return o;
}

std::shared_ptr<http::Transport> FakeAccount::MakeTransport() const {
  return http::Transport::Make(TransportOptions());
}

// Replaces an earlier answer for the same key and serves any number of requests.
void FakeAccount::On(std::string_view origin, std::string_view method, std::string_view path,
                     Answer a) {
  std::lock_guard lock(state_->mu);
  state_->scripts[{std::string(origin), std::string(method), std::string(path)}] = std::move(a);
}

// Adds to a queue: two calls for one key answer the first two matching requests in order, after
// which the answer set with On applies again.
void FakeAccount::Once(std::string_view origin, std::string_view method, std::string_view path,
                       Answer a) {
  std::lock_guard lock(state_->mu);
  state_->once[{std::string(origin), std::string(method), std::string(path)}].push_back(
      std::move(a));
}

void FakeAccount::ClearScripts() {
  std::lock_guard lock(state_->mu);
  state_->scripts.clear();
  state_->once.clear();
}

// New connections are turned away by the port that connect_to returns, so this reaches only
// clients using TransportOptions. Lifting the refusal does not bring back connections that were
// shut.
void FakeAccount::SetRefuse(std::string_view origin, bool refuse) {
  std::lock_guard lock(state_->mu);
  state_->refuse[std::string(origin)] = refuse;
  if (!refuse) return;
  // Connections already open would otherwise keep serving.
  for (Connection& c : state_->connections) {
    if (c.origin == origin && c.fd >= 0) shutdown(c.fd, SHUT_RDWR);
  }
}

void FakeAccount::SetResolveFail(std::string_view origin, bool fail) {
  std::lock_guard lock(state_->mu);
  state_->resolve_fail[std::string(origin)] = fail;
}

void FakeAccount::Release() {
  std::lock_guard lock(state_->mu);
  state_->released = true;
  state_->cv.notify_all();
}

void FakeAccount::Hold() {
  std::lock_guard lock(state_->mu);
  state_->released = false;
}

// Returns a copy, as connection threads may append to the records at any time.
std::vector<Recorded> FakeAccount::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

// An empty origin matches every origin. The path is compared without the query.
std::vector<Recorded> FakeAccount::Requests(std::string_view origin, std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<Recorded> out;
  for (const Recorded& r : state_->records) {
    if ((origin.empty() || r.origin == origin) && r.path == path) out.push_back(r);
  }
  return out;
}

size_t FakeAccount::CountRequests(std::string_view path) const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                           [&](const Recorded& r) { return r.path == path; }));
}

void FakeAccount::ClearRequests() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

// Counts all records since the last ClearRequests, not just new ones, so it returns at once if n
// are already there. False when the limit passes first.
bool FakeAccount::WaitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] { return state_->records.size() >= n; });
}

bool FakeAccount::WaitForRequests(std::string_view path, size_t n,
                                  std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, limit, [&] {
    return static_cast<size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                             [&](const Recorded& r) { return r.path == path; })) >=
           n;
  });
}

// Checks before looking at the time, so a limit of zero is a single probe. Also returns true once
// Stop has begun. Quiet holds only for the moment of the check: a client may send again right
// after.
bool FakeAccount::Drain(std::chrono::milliseconds limit) const {
  State& s = *state_;
  const auto until = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(s.mu);
  // The accept loop and the connection threads announce every change of state under the lock;
  // the slices are only a safety net for a backlog entry that vanishes before it is accepted.
  while (!s.stopping && !s.QuietLocked()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    s.cv.wait_for(lock, std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace quilo::fakeaccount
