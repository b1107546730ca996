// The UDP socket under QUIC: batched receive and segmented (GSO) send, routing by connection ID.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <asio/co_spawn.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cerrno>

#include "quic/internal.hpp"

#ifndef UDP_SEGMENT
// Defined here so the code builds against headers that lack the option; whether the kernel honours
// it is only learned when sendmsg runs.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace halvoren::quic::detail {

Result<std::shared_ptr<ConnState>> make_client_conn(const std::shared_ptr<EndpointState>& ep,
                                                    const ClientConfig& config,
                                                    const SocketAddress& remote,
                                                    const SocketAddress& wire_remote,
                                                    std::string_view server_name);
std::shared_ptr<ConnState> make_server_conn(const std::shared_ptr<EndpointState>& ep,
                                            const ngtcp2_pkt_hd& hd, const ngtcp2_sockaddr* from,
                                            ngtcp2_socklen fromlen);

// The socket and accept_ready are bound to the strand, so their completions run serialized with
// every other strand-only member; rx_buf has room for the largest UDP payload one read can return,
// including a coalesced GRO read.
EndpointState::EndpointState(asio::any_io_executor ex)
    : strand(asio::make_strand(ex)), socket(strand), accept_ready(strand) {
  rx_buf.resize(65536);
}

// Set only by bind_server, so client endpoints have nothing to free here.
EndpointState::~EndpointState() {
  if (server_cred != nullptr) gnutls_certificate_free_credentials(server_cred);
}

// Waits for readability instead of reading, and on_readable does the reads itself. The captured
// shared_ptr keeps the state alive while the wait is pending; once shutdown closes the socket the
// wait completes with an error and receiving stops for good.
void EndpointState::start_receiving() {
  socket.async_wait(asio::ip::udp::socket::wait_read,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      if (ec || self->shut) return;
                      self->on_readable();
                    });
}

// Drains the socket in one batch, then flushes every connection that got data exactly once, so
// replies to many datagrams leave together, and finally re-arms the wait unless the endpoint was
// shut meanwhile.
void EndpointState::on_readable() {
  const int fd = socket.native_handle();
  // Bounded so one busy socket cannot starve the rest of the strand. With GRO one read may
  // carry several datagrams of `segment` bytes each.
  for (int i = 0; i < 64 && !shut; ++i) {
    ngtcp2_sockaddr_union from{};
    iovec iov{rx_buf.data(), rx_buf.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Non-blocking read: EAGAIN, like any error other than EINTR, ends the batch early and falls
    // through to the flush and re-arm below.
    ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Without a GRO control message the whole read is one datagram. With one, it is cut into
    // segments: n = 3000 and size 1200 give datagrams of 1200, 1200 and 600 bytes.
    std::size_t segment = static_cast<std::size_t>(n);
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
      if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(cm), sizeof size);
        if (size > 0) segment = static_cast<std::size_t>(size);
      }
    }
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += segment) {
      const std::size_t len = std::min(segment, static_cast<std::size_t>(n) - off);
      handle_datagram(&from.sa, msg.msg_namelen, rx_buf.data() + off, len);
    }
  }
  // The flag is cleared before writing, so a connection that receives again in the next batch is
  // queued again.
  for (auto& c : touched) {
    c->touched = false;
    c->write_packets();
  }
  touched.clear();
  if (!shut) start_receiving();
}

// Routes one datagram by its destination connection ID, using kCidLen for short headers that do
// not carry a length. A client drops unknown IDs. A server asks ngtcp2_accept whether the packet
// may open a connection, registers the new connection under all its IDs, then looks the packet's
// ID up again and drops the packet if that ID is not among them.
void EndpointState::handle_datagram(const ngtcp2_sockaddr* from, ngtcp2_socklen fromlen,
                                    const uint8_t* data, std::size_t len) {
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  if (it == by_cid.end()) {
    if (!is_server) return;
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    auto c = make_server_conn(shared_from_this(), hd, from, fromlen);
    if (!c) return;
    for (const auto& cid : c->cids) by_cid.emplace(cid, c);
    it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
    if (it == by_cid.end()) return;
  }
  ConnState& c = *it->second;
  // The remote half points at the caller's receive buffer, so this path is only valid for the
  // read_packet call below.
  ngtcp2_path path{
      {&local_sa.sa, local_salen}, {const_cast<ngtcp2_sockaddr*>(from), fromlen}, nullptr};
  // The touched flag keeps each connection in the batch list once, however many datagrams it gets.
  if (!c.touched) {
    c.touched = true;
    touched.push_back(it->second);
  }
  c.read_packet(path, data, len);
}

// Returns true when the bytes went out or were dropped after a hard error, since QUIC tolerates
// loss. It returns false only on EAGAIN, after the unsent remainder is saved in blocked_buf; only
// one such remainder is held, and the caller is expected to call wait_writable.
bool EndpointState::send(const ngtcp2_sockaddr* to, ngtcp2_socklen tolen, const uint8_t* data,
                         std::size_t len, std::size_t gso) {
  if (shut || len == 0) return true;
  const int fd = socket.native_handle();
  auto keep_rest = [&](const uint8_t* rest, std::size_t rest_len) {
    blocked_buf.assign(rest, rest + rest_len);
    blocked_gso = gso;
    std::memcpy(&blocked_to, to, tolen);
    blocked_tolen = tolen;
    blocked = true;
    return false;
  };
  // One sendmsg with UDP_SEGMENT is used only when there is more than one segment: gso 1200 and
  // len 3000 let the kernel emit 1200, 1200 and 600.
  if (gso_ok && gso > 0 && len > gso) {
    iovec iov{const_cast<uint8_t*>(data), len};
    msghdr msg{};
    msg.msg_name = const_cast<ngtcp2_sockaddr*>(to);
    msg.msg_namelen = tolen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))]{};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    const auto segment = static_cast<uint16_t>(gso);
    std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
    for (;;) {
      if (::sendmsg(fd, &msg, 0) >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return keep_rest(data, len);
      break;
    }
    // No segmentation offload here: from now on one datagram per call.
    if (errno != EIO && errno != EINVAL && errno != ENOPROTOOPT && errno != EOPNOTSUPP) return true;
    gso_ok = false;
  }
  // A gso of 0 means the buffer is a single datagram.
  const std::size_t step = gso > 0 ? gso : len;
  for (std::size_t off = 0; off < len; off += step) {
    const std::size_t n = std::min(step, len - off);
    for (;;) {
      if (::sendto(fd, data + off, n, 0, to, tolen) >= 0) break;
      if (errno == EINTR) continue;
      // Only the part not yet sent is kept, so segments already on the wire are not repeated.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return keep_rest(data + off, len - off);
      break;  // QUIC recovers from a lost datagram
    }
  }
  return true;
}

// Only one write wait is armed at a time; later callers just join waiting_writers. When the socket
// drains, the saved remainder is resent first. If that blocks again, the wait is re-armed with a
// null writer, which the weak_ptr lock later skips, and no writer is woken. Otherwise every waiter
// still alive reruns write_packets once.
void EndpointState::wait_writable(const std::shared_ptr<ConnState>& conn) {
  waiting_writers.push_back(conn);
  if (write_wait_armed || shut) return;
  write_wait_armed = true;
  socket.async_wait(asio::ip::udp::socket::wait_write,
                    [self = shared_from_this()](const asio::error_code& ec) {
                      self->write_wait_armed = false;
                      if (ec || self->shut) return;
                      // Cleared before the resend because send sets it again if the socket is
                      // still full.
                      self->blocked = false;
                      std::vector<uint8_t> pending;
                      pending.swap(self->blocked_buf);
                      if (!self->send(&self->blocked_to.sa, self->blocked_tolen, pending.data(),
                                      pending.size(), self->blocked_gso)) {
                        self->wait_writable(nullptr);
                        return;
                      }
                      pending.swap(self->blocked_buf);  // keep the capacity
                      // Moved out before the loop because write_packets may call wait_writable,
                      // which appends to waiting_writers while the loop runs.
                      auto writers = std::move(self->waiting_writers);
                      self->waiting_writers.clear();
                      for (auto& w : writers) {
                        if (auto c = w.lock()) c->write_packets();
                      }
                    });
}

// A key is erased only while it still maps to this connection, so a key that now belongs to
// another connection stays routed.
void EndpointState::forget(ConnState& conn) {
  for (const auto& cid : conn.cids) {
    auto it = by_cid.find(cid);
    if (it != by_cid.end() && it->second.get() == &conn) by_cid.erase(it);
  }
  std::erase_if(accept_queue, [&](const auto& c) { return c.get() == &conn; });
}

// Idempotent. Each connection is closed once even though by_cid holds it under several IDs.
// close_local runs before shut is set because send returns at once when shut, so the close packets
// could not leave afterwards. Closing the socket ends the pending waits, and the notify lets
// accept callers see shut.
void EndpointState::shutdown() {
  if (shut) return;
  std::vector<std::shared_ptr<ConnState>> conns;
  for (auto& [cid, c] : by_cid) {
    if (std::find(conns.begin(), conns.end(), c) == conns.end()) conns.push_back(c);
  }
  for (auto& c : conns) {
    c->close_local(0, "");
    std::lock_guard lock(c->info_mutex);
    c->error_text = "endpoint closed";
  }
  shut = true;
  by_cid.clear();
  accept_queue.clear();
  waiting_writers.clear();
  touched.clear();
  asio::error_code ignored;
  socket.close(ignored);
  accept_ready.notify();
}

namespace {

void enlarge_buffers(int fd) {
  // Best effort: the kernel caps these at net.core.[rw]mem_max.
  int size = 4 * 1024 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Coalesced receive where the kernel offers it; without it every read is one datagram.
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
}

// Each step runs only while the previous ones succeeded, and the first failure is reported with
// the address. The local endpoint is read back after bind to learn the port the kernel chose when
// 0 was asked for, then copied into the form ngtcp2 paths use.
Result<std::shared_ptr<EndpointState>> open_socket(asio::any_io_executor executor,
                                                   const SocketAddress& local, bool dual_stack) {
  auto ep = std::make_shared<EndpointState>(std::move(executor));
  asio::error_code ec;
  ep->socket.open(local.protocol(), ec);
  if (!ec && local.address().is_v6()) ep->socket.set_option(asio::ip::v6_only(!dual_stack), ec);
  if (!ec) ep->socket.bind(local, ec);
  if (!ec) ep->socket.non_blocking(true, ec);
  if (ec)
    return fail(Error{
        "cannot bind UDP socket to " + format_socket_address(local) + ": " + ec.message(), ec});
  enlarge_buffers(ep->socket.native_handle());
  ep->local = ep->socket.local_endpoint(ec);
  if (ec) return fail(Error::from_code(ec));
  std::memcpy(&ep->local_sa, ep->local.data(), ep->local.size());
  ep->local_salen = static_cast<ngtcp2_socklen>(ep->local.size());
  return ep;
}

// A DNS hostname label: 1 to 63 letters, digits or hyphens, not starting or ending with a hyphen,
// so "a-b" passes and "-ab" fails.
bool valid_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (char ch : label) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
          ch == '-')) {
      return false;
    }
  }
  return true;
}

}  // namespace

// IP literals pass whole. Otherwise one trailing dot is dropped ("a.b." becomes "a.b"), the rest
// must be at most 253 characters, and every dot-separated label must pass valid_label, so ".." or
// a leading dot fails on the empty label.
bool valid_server_name(std::string_view name) {
  asio::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  if (!ec) return true;
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  while (true) {
    auto dot = name.find('.');
    if (!valid_label(name.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    name.remove_prefix(dot + 1);
  }
}

}  // namespace halvoren::quic::detail

namespace halvoren::quic {

using detail::EndpointState;

Endpoint::Endpoint(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Shutdown is posted rather than called because the endpoint state is strand-only; the copied ep
// keeps it alive until the post runs. An Endpoint with no state does nothing.
Endpoint::~Endpoint() {
  if (!state_) return;
  auto ep = state_->ep;
  asio::post(ep->strand, [ep] { ep->shutdown(); });
}

Result<std::unique_ptr<Endpoint>> Endpoint::bind_client(asio::any_io_executor executor) {
  // IPv6 any with port 0, and open_socket makes it dual-stack, so IPv4 peers are reached through
  // mapped addresses.
  return bind_client(std::move(executor), SocketAddress(asio::ip::address_v6::any(), 0));
}

Result<std::unique_ptr<Endpoint>> Endpoint::bind_client(asio::any_io_executor executor,
                                                        const SocketAddress& local) {
  auto ep = detail::open_socket(std::move(executor), local, true);
  if (!ep) return fail(ep.error());
  auto state = *ep;
  asio::post(state->strand, [state] { state->start_receiving(); });
  return std::make_unique<Endpoint>(std::make_shared<State>(State{state}));
}

Result<std::unique_ptr<Endpoint>> Endpoint::bind_server(asio::any_io_executor executor,
                                                        const SocketAddress& local,
                                                        ServerConfig config) {
  auto ep = detail::open_socket(std::move(executor), local, true);
  if (!ep) return fail(ep.error());
  auto state = *ep;
  state->is_server = true;
  // On failure the state is released and its destructor frees the credentials if they were
  // allocated.
  if (int rv = gnutls_certificate_allocate_credentials(&state->server_cred); rv < 0) {
    return fail(std::string("TLS credentials: ") + gnutls_strerror(rv));
  }
  if (int rv =
          gnutls_certificate_set_x509_key_file(state->server_cred, config.certificate_file.c_str(),
                                               config.key_file.c_str(), GNUTLS_X509_FMT_PEM);
      rv < 0) {
    return fail("cannot load certificate " + config.certificate_file + " and key " +
                config.key_file + ": " + gnutls_strerror(rv));
  }
  state->server_config = std::move(config);
  // The datums point into the strings of server_config.alpn, so they are built after the move into
  // the state, and those strings must stay unchanged afterwards.
  for (auto& proto : state->server_config.alpn) {
    state->server_alpn.push_back(gnutls_datum_t{reinterpret_cast<unsigned char*>(proto.data()),
                                                static_cast<unsigned>(proto.size())});
  }
  asio::post(state->strand, [state] { state->start_receiving(); });
  return std::make_unique<Endpoint>(std::make_shared<State>(State{state}));
}

void Endpoint::set_default_client_config(ClientConfig config) {
  state_->ep->client_config = std::move(config);
}

// Returns the Connection before any packet is sent. Registering its IDs and the first write are
// posted to the strand; if the endpoint was shut by then, the connection ends instead.
Result<std::shared_ptr<Connection>> Endpoint::connect(const SocketAddress& remote,
                                                      std::string_view server_name) {
  if (!detail::valid_server_name(server_name)) {
    return fail("invalid server name: " + std::string(server_name));
  }
  auto& ep = state_->ep;
  if (!ep->client_config) return fail("no client configuration set");
  SocketAddress wire = remote;
  if (ep->local.address().is_v6() && remote.address().is_v4()) {
    wire = SocketAddress(asio::ip::make_address_v6(asio::ip::v4_mapped, remote.address().to_v4()),
                         remote.port());
  } else if (ep->local.address().is_v4() && remote.address().is_v6()) {
    return fail("cannot reach " + format_socket_address(remote) + " from an IPv4 socket");
  }
  auto conn = detail::make_client_conn(ep, *ep->client_config, remote, wire, server_name);
  if (!conn) return fail(conn.error());
  auto c = *conn;
  asio::post(ep->strand, [c] {
    if (c->endpoint->shut) {
      c->end("endpoint closed");
      return;
    }
    for (const auto& cid : c->cids) c->endpoint->by_cid.emplace(cid, c);
    c->write_packets();
  });
  return std::make_shared<Connection>(std::make_shared<Connection::State>(Connection::State{c}));
}

namespace {

// Loops because notify wakes every waiter and another may take the queued connection first; shut
// is checked on every round.
asio::awaitable<Result<std::shared_ptr<Connection>>> accept_on_strand(
    std::shared_ptr<EndpointState> ep) {
  while (ep->accept_queue.empty()) {
    if (ep->shut) co_return fail("endpoint closed");
    const bool woke = co_await ep->accept_ready.wait();
    if (!woke) co_return fail("operation cancelled");
  }
  auto c = std::move(ep->accept_queue.front());
  ep->accept_queue.pop_front();
  co_return std::make_shared<Connection>(std::make_shared<Connection::State>(Connection::State{c}));
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::accept() {
  auto ep = state_->ep;
  // Spawned on the strand because accept_queue and accept_ready may only be touched there.
  co_return co_await asio::co_spawn(ep->strand, accept_on_strand(ep), asio::use_awaitable);
}

SocketAddress Endpoint::local_address() const {
  return state_->ep->local;
}

}  // namespace halvoren::quic
