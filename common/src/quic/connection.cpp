// ngtcp2 connections: the library callbacks, packet writing, timers and closing.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <ctime>

#include "quic/internal.hpp"
#include "quic/tls_priority.hpp"
#include "tls/server_cert_policy.hpp"

namespace halvoren::quic::detail {

// The timer's error code is ignored, so expiry and cancellation of the timer both count as a
// wake-up; the result is false only when the awaiting coroutine itself has been cancelled.
asio::awaitable<bool> Notifier::wait() {
  auto [ec] = co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  (void)ec;
  auto cs = co_await asio::this_coro::cancellation_state;
  co_return cs.cancelled() == asio::cancellation_type::none;
}

// ngtcp2 timestamps are nanoseconds on the monotonic steady clock, so expiry arithmetic never sees
// time go backwards.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Positions are offsets from chunk_base, the stream offset of the first chunk still held, so chunk
// index and offset follow from division by kChunk. When written sits exactly at the end of the
// last chunk, index equals chunks.size() and a chunk is added, taken from spare when one is there,
// otherwise allocated without being zeroed since it is about to be overwritten.
void StreamCore::append(const uint8_t* data, std::size_t len) {
  while (len > 0) {
    std::size_t pos = static_cast<std::size_t>(written - chunk_base);
    std::size_t index = pos / kChunk, offset = pos % kChunk;
    if (index == chunks.size()) {
      if (spare.empty()) {
        chunks.push_back(std::make_unique_for_overwrite<uint8_t[]>(kChunk));
      } else {
        chunks.push_back(std::move(spare.back()));
        spare.pop_back();
      }
    }
    std::size_t take = std::min(len, kChunk - offset);
    std::memcpy(chunks[index].get() + offset, data, take);
    data += take;
    len -= take;
    written += take;
  }
}

// Fills at most max vectors with the bytes from sent up to written, each vector ending at a chunk
// boundary or at written, and returns how many it filled; the vectors point into chunks, so they
// stay valid only until on_acked drops those chunks.
std::size_t StreamCore::unsent(ngtcp2_vec* vecs, std::size_t max) const {
  std::size_t n = 0;
  std::size_t pos = static_cast<std::size_t>(sent - chunk_base);
  const std::size_t end = static_cast<std::size_t>(written - chunk_base);
  while (pos < end && n < max) {
    std::size_t index = pos / kChunk, offset = pos % kChunk;
    std::size_t take = std::min(end, (index + 1) * kChunk) - pos;
    vecs[n++] = ngtcp2_vec{chunks[index].get() + offset, take};
    pos += take;
  }
  return n;
}

// acked only moves forward, since acknowledgements can arrive out of order. Each chunk lying
// entirely below acked is dropped, up to four are kept in spare for reuse, and chunk_base advances
// by kChunk per dropped chunk so positions in append and unsent stay correct.
void StreamCore::on_acked(uint64_t end) {
  acked = std::max(acked, end);
  while (!chunks.empty() && acked >= chunk_base + kChunk) {
    if (spare.size() < 4) spare.push_back(std::move(chunks.front()));
    chunks.pop_front();
    chunk_base += kChunk;
  }
}

// Only the first error text is kept; later failures still mark sending closed and wake the writer.
void StreamCore::fail_send(const std::string& text) {
  if (!send_error) send_error = text;
  send_closed.store(true);
  send_ready.notify();
}

// Called with stage_mutex held. Staged bytes are consumed from staged_head; a fully consumed
// vector is reset, and once the consumed prefix reaches half of kStageMax it is erased so the
// vector does not keep growing.
void StreamCore::stage_append(const uint8_t* data, std::size_t len) {
  if (staged_head > 0 && staged_head == staged.size()) {
    staged.clear();
    staged_head = 0;
  } else if (staged_head >= kStageMax / 2) {
    staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(staged_head));
    staged_head = 0;
  }
  staged.insert(staged.end(), data, data + len);
}

// All or nothing: data that would push the stage past kStageMax is refused whole, as is any data
// once sending has closed. post_drain is true only for the first successful stage since the last
// drain, so one drain is posted per batch; drain clears drain_posted again.
bool StreamCore::try_stage(const uint8_t* data, std::size_t len, bool& post_drain) {
  std::lock_guard lock(stage_mutex);
  if (send_closed.load() || stage_size() + len > kStageMax) return false;
  stage_append(data, len);
  post_drain = !drain_posted;
  drain_posted = true;
  return true;
}

std::size_t StreamCore::stage_some(const uint8_t* data, std::size_t len) {
  std::lock_guard lock(stage_mutex);
  // Takes whatever room is left, possibly zero; the inner min keeps the subtraction from wrapping
  // if the stage already exceeds kStageMax.
  const std::size_t take = std::min(len, kStageMax - std::min(kStageMax, stage_size()));
  stage_append(data, take);
  return take;
}

bool StreamCore::stage_empty() {
  std::lock_guard lock(stage_mutex);
  return stage_size() == 0;
}

std::size_t StreamCore::stage_room() {
  std::lock_guard lock(stage_mutex);
  return kStageMax - std::min(kStageMax, stage_size());
}

// The data is appended under recv_mutex, but the reader is woken after the lock is released.
void StreamCore::push(const uint8_t* data, std::size_t len, bool fin) {
  {
    std::lock_guard lock(recv_mutex);
    recv_buf.insert(recv_buf.end(), data, data + len);
    if (fin) fin_received = true;
  }
  recv_ready.notify();
}

// An error that arrives after FIN is ignored, so a stream that ended cleanly keeps reading as
// finished; only the first error is kept.
void StreamCore::fail_recv(const std::string& text) {
  {
    std::lock_guard lock(recv_mutex);
    if (!fin_received && !recv_error) recv_error = text;
  }
  recv_ready.notify();
}

// Buffered bytes are always delivered first, then 0 once FIN has arrived, then the stored error;
// nullopt tells the caller to wait. More than 256 KiB consumed, and more than half the buffer,
// triggers erasing the consumed prefix. consumed_unreported collects bytes for report_consumed to
// give back as flow-control credit, and post_consume is true only for the first read since the
// last report.
std::optional<Result<std::size_t>> StreamCore::try_read(std::span<std::byte> out,
                                                        bool& post_consume) {
  std::lock_guard lock(recv_mutex);
  if (const std::size_t avail = recv_buf.size() - recv_head; avail > 0) {
    const std::size_t n = std::min(avail, out.size());
    std::memcpy(out.data(), recv_buf.data() + recv_head, n);
    recv_head += n;
    if (recv_head == recv_buf.size()) {
      recv_buf.clear();
      recv_head = 0;
    } else if (recv_head > 256 * 1024 && 2 * recv_head > recv_buf.size()) {
      recv_buf.erase(recv_buf.begin(), recv_buf.begin() + static_cast<std::ptrdiff_t>(recv_head));
      recv_head = 0;
    }
    consumed_unreported += n;
    post_consume = !consume_posted;
    consume_posted = true;
    return Result<std::size_t>(n);
  }
  if (fin_received) return Result<std::size_t>(0);
  if (recv_error) return Result<std::size_t>(fail(*recv_error));
  return std::nullopt;
}

namespace {

// Lets the peer open another stream of the kind `s` is, once per peer stream.
void return_credit(ngtcp2_conn* conn, StreamCore& s) {
  // Several paths can reach this for one stream (FIN, reset, close), so credit_returned limits it
  // to one extension; locally opened streams are skipped because the limit raised here is the one
  // the peer opens against.
  if (s.credit_returned || ngtcp2_conn_is_local_stream(conn, s.id)) return;
  s.credit_returned = true;
  if (ngtcp2_is_bidi_stream(s.id)) {
    ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  } else {
    ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
}

ConnState* self(void* user_data) {
  return static_cast<ConnState*>(user_data);
}

// The stream_user_data pointer set by add_stream is used when present; otherwise the map is
// searched, and an unknown id gives nullptr.
StreamCore* find_stream(ConnState* c, int64_t id, void* stream_user_data) {
  if (stream_user_data != nullptr) return static_cast<StreamCore*>(stream_user_data);
  auto it = c->streams.find(id);
  return it == c->streams.end() ? nullptr : it->second.get();
}

// Codes gnutls has no name for come out as "alert N".
std::string alert_name(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? name : "alert " + std::to_string(alert);
}

void random_bytes(uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

// Data for an unknown or discarded stream is dropped, but both windows are extended by its length
// at once, so the peer is not stalled by bytes no one will read. Delivered data stays counted
// against the windows until report_consumed returns it after the application reads it.
int on_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                        const uint8_t* data, size_t len, void* ud, void* sud) {
  auto* s = find_stream(self(ud), id, sud);
  if (s == nullptr || s->recv_discard) {
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  const bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  s->push(data, len, fin);
  // ngtcp2 does not close a peer's unidirectional stream after its FIN, so the stream's slot
  // is given back here rather than on close.
  if (fin && !ngtcp2_is_bidi_stream(id)) return_credit(conn, *s);
  return 0;
}

// A stream opened by the peer gets a core registered in the map and is queued by direction for the
// matching accept call.
int on_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  auto* c = self(ud);
  auto core = c->add_stream(id);
  (ngtcp2_is_bidi_stream(id) ? c->incoming_bidi : c->incoming_uni).push_back(std::move(core));
  c->incoming.notify();
  return 0;
}

// An acknowledgement can free whole chunks, so when data is waiting in the stage, drain is run
// again to move it into the newly free room.
int on_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                                void* sud) {
  auto* c = self(ud);
  if (auto* s = find_stream(c, id, sud)) {
    s->on_acked(offset + len);
    if (!s->stage_empty()) c->drain(*s);
  }
  return 0;
}

// The stream leaves send_queue, which holds raw pointers, before its map entry is erased; a stream
// with neither FIN queued nor a reset sent must have been stopped by the peer, and the text says
// so.
int on_stream_close(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t code, void* ud,
                    void* sud) {
  auto* c = self(ud);
  if (auto* s = find_stream(c, id, sud)) {
    return_credit(conn, *s);
    s->closed = true;
    s->fail_recv("stream closed");
    if (!s->fin_queued) {
      // We neither finished nor reset it, so the peer asked us to stop.
      s->fail_send((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)
                       ? "stream stopped by peer (code " + std::to_string(code) + ")"
                       : "stream closed");
    }
    s->send_closed.store(true);
    std::erase(c->send_queue, s);
    s->send_pending = false;
    c->streams.erase(id);
  }
  return 0;
}

// As with FIN, a reset of a peer's unidirectional stream gives back its slot here; readers get the
// peer's reset code in the error text.
int on_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t code, void* ud, void* sud) {
  if (auto* s = find_stream(self(ud), id, sud)) {
    if (!ngtcp2_is_bidi_stream(id)) return_credit(conn, *s);
    s->fail_recv("stream reset by peer (code " + std::to_string(code) + ")");
  }
  return 0;
}

// Wakes coroutines waiting to open a local bidirectional stream once the peer raises the limit.
int on_extend_max_streams_bidi(ngtcp2_conn*, uint64_t, void* ud) {
  self(ud)->credit_bidi.notify();
  return 0;
}

// Same as the bidirectional case, for unidirectional streams.
int on_extend_max_streams_uni(ngtcp2_conn*, uint64_t, void* ud) {
  self(ud)->credit_uni.notify();
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void* sud) {
  auto* c = self(ud);
  // Only a stream that write_packets parked on STREAM_DATA_BLOCKED is queued again when the peer
  // raises its window.
  if (auto* s = find_stream(c, id, sud); s != nullptr && s->send_blocked) {
    s->send_blocked = false;
    c->queue_send(*s);
  }
  return 0;
}

// The selected ALPN is stored under info_mutex, as server_name is. A client that offered a
// protocol fails the handshake if the server picked none; returning CALLBACK_FAILURE makes the
// read fail, and fail_with_liberr then sees alpn_refused and sends the no_application_protocol
// alert. On the server only a DNS-type SNI name is recorded, and the connection is queued for
// accept only after the handshake completes.
int on_handshake_completed(ngtcp2_conn*, void* ud) {
  auto* c = self(ud);
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(c->session, &proto) == 0) {
    std::lock_guard lock(c->info_mutex);
    c->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  if (c->alpn_required && c->alpn.empty()) {
    // The server went on without our protocol; QUIC needs one agreed (RFC 9001, 8.1).
    c->alpn_refused = true;
    c->tls_failure = "the server selected no application protocol";
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshake_done = true;
  if (c->is_server) {
    char name[256];
    std::size_t len = sizeof name;
    unsigned type = 0;
    if (gnutls_server_name_get(c->session, name, &len, &type, 0) == 0 && type == GNUTLS_NAME_DNS) {
      std::lock_guard lock(c->info_mutex);
      c->server_name.assign(name, len);
    }
    c->endpoint->accept_queue.push_back(c->shared_from_this());
    c->endpoint->accept_ready.notify();
  }
  c->handshake_ready.notify();
  return 0;
}

void on_rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
  random_bytes(dest, len);
}

// Each new connection id and its stateless reset token are random; the id is recorded both on the
// connection and in the endpoint's by_cid map so that packets carrying it are routed here.
int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                             void* ud) {
  auto* c = self(ud);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  CidKey key(cid->data, cidlen);
  c->cids.push_back(key);
  c->endpoint->by_cid.emplace(key, c->shared_from_this());
  return 0;
}

// Removes the id from both places that on_get_new_connection_id added it to.
int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  auto* c = self(ud);
  CidKey key(cid->data, cid->datalen);
  std::erase(c->cids, key);
  c->endpoint->by_cid.erase(key);
  return 0;
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnState*>(ref->user_data)->conn;
}

// The session pointer is the conn_ref set by init_session, whose user_data is the ConnState. The
// peer chain is copied as DER in the order gnutls gives it and checked by the policy against
// server_name at the current time; on failure the reason is kept in tls_failure for
// text_of_read_error, and -1 aborts the handshake.
int verify_server(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto* c = static_cast<ConnState*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  std::vector<tls::DerCertificate> chain;
  for (unsigned i = 0; i < count; ++i)
    chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  auto ok = c->policy->verify_server_certificate(chain, c->server_name, std::time(nullptr));
  if (!ok) {
    c->tls_failure = ok.error().text;
    return -1;
  }
  return 0;
}

// The crypto callbacks all come from ngtcp2's gnutls helper; only the Initial-packet callbacks
// differ between client and server.
ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.handshake_completed = on_handshake_completed;
  cb.recv_stream_data = on_recv_stream_data;
  cb.stream_open = on_stream_open;
  cb.acked_stream_data_offset = on_acked_stream_data_offset;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.extend_max_local_streams_bidi = on_extend_max_streams_bidi;
  cb.extend_max_local_streams_uni = on_extend_max_streams_uni;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_get_new_connection_id;
  cb.remove_connection_id = on_remove_connection_id;
  return cb;
}

// Windows large enough for one stream to fill a fast path.
constexpr uint64_t kStreamWindow = 8 * 1024 * 1024;
constexpr uint64_t kConnWindow = 16 * 1024 * 1024;

// max_window and max_stream_window let ngtcp2 grow the receive windows up to twice their initial
// 16 MiB and 8 MiB. The peer starts with 100 streams of each kind, and return_credit grants one
// more for each peer stream that ends. The idle time-out goes from milliseconds to ngtcp2's
// nanoseconds: 30000 ms becomes 30000 * NGTCP2_MILLISECONDS.
void default_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                      const TransportSettings& transport) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.max_window = 2 * kConnWindow;
  settings.max_stream_window = 2 * kStreamWindow;
  // Callers bound the handshake with their own deadlines (10 s direct, 15 s relay); the
  // library's own 10 s limit would race them with another error text.
  settings.handshake_timeout = UINT64_MAX;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_uni = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 100;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(transport.idle_timeout.count()) * NGTCP2_MILLISECONDS;
}

// A zero or negative keep-alive leaves keep-alive pings off.
void set_keep_alive(ngtcp2_conn* conn, const TransportSettings& transport) {
  if (transport.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(
        conn, static_cast<ngtcp2_duration>(transport.keep_alive.count()) * NGTCP2_MILLISECONDS);
  }
}

gnutls_certificate_credentials_t client_credentials() {
  // The server certificate is checked by our own verify function, so the credentials hold
  // nothing and one set serves every client session.
  static gnutls_certificate_credentials_t cred = [] {
    gnutls_certificate_credentials_t c = nullptr;
    gnutls_certificate_allocate_credentials(&c);
    return c;
  }();
  return cred;
}

// conn_ref ties the gnutls session back to this ConnState for ngtcp2's crypto callbacks and
// verify_server, so c must stay at one address for the session's life. On an early failure the
// session is left allocated and the destructor frees it.
Status init_session(ConnState& c, unsigned flags) {
  if (int rv = gnutls_init(&c.session, flags); rv < 0) {
    return fail(std::string("TLS session: ") + gnutls_strerror(rv));
  }
  std::string priority(kTlsPriority);
  if (int rv = gnutls_priority_set_direct(c.session, priority.c_str(), nullptr); rv < 0) {
    return fail(std::string("TLS priority: ") + gnutls_strerror(rv));
  }
  int rv = (flags & GNUTLS_SERVER) ? ngtcp2_crypto_gnutls_configure_server_session(c.session)
                                   : ngtcp2_crypto_gnutls_configure_client_session(c.session);
  if (rv != 0) return fail("cannot configure TLS session for QUIC");
  c.conn_ref.get_conn = get_conn;
  c.conn_ref.user_data = &c;
  gnutls_session_set_ptr(c.session, &c.conn_ref);
  return {};
}

// is_ip is true when the name parses as an IPv4 or IPv6 literal; make_client_conn then sends no
// SNI, since SNI carries host names only. The name itself is returned unchanged.
std::string server_name_for_sni(std::string_view name, bool& is_ip) {
  asio::error_code ec;
  (void)asio::ip::make_address(std::string(name), ec);
  is_ip = !ec;
  return std::string(name);
}

}  // namespace

// The timer and every waitable are bound to the endpoint's strand, so their handlers run
// serialised with packet processing and the ngtcp2 callbacks.
ConnState::ConnState(std::shared_ptr<EndpointState> ep, const Strand& s)
    : endpoint(std::move(ep)),
      strand(s),
      timer(s),
      handshake_ready(s),
      credit_uni(s),
      credit_bidi(s),
      incoming(s),
      ended_ready(s) {}

// Either handle may still be null when make_client_conn or make_server_conn failed partway.
ConnState::~ConnState() {
  if (conn != nullptr) ngtcp2_conn_del(conn);
  if (session != nullptr) gnutls_deinit(session);
}

// The ngtcp2 path uses wire_remote, while remote is what the connection records as its peer. Both
// connection ids are random and kCidLen long, and c.get() is handed to ngtcp2 as user_data so
// every callback reaches this state through self(). An offered ALPN is marked mandatory and also
// sets alpn_required for the check in on_handshake_completed; the source id is recorded in cids.
Result<std::shared_ptr<ConnState>> make_client_conn(const std::shared_ptr<EndpointState>& ep,
                                                    const ClientConfig& config,
                                                    const SocketAddress& remote,
                                                    const SocketAddress& wire_remote,
                                                    std::string_view server_name) {
  auto c = std::make_shared<ConnState>(ep, ep->strand);
  c->policy = config.policy();
  c->server_name = std::string(server_name);
  c->remote = remote;
  ngtcp2_cid dcid, scid;
  dcid.datalen = scid.datalen = kCidLen;
  random_bytes(dcid.data, kCidLen);
  random_bytes(scid.data, kCidLen);
  ngtcp2_path_storage_init(&c->ps, &ep->local_sa.sa, ep->local_salen,
                           reinterpret_cast<const ngtcp2_sockaddr*>(wire_remote.data()),
                           static_cast<ngtcp2_socklen>(wire_remote.size()), nullptr);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  default_settings(settings, params, config.transport());
  auto callbacks = make_callbacks(false);
  if (int rv = ngtcp2_conn_client_new(&c->conn, &dcid, &scid, &c->ps.path, NGTCP2_PROTO_VER_V1,
                                      &callbacks, &settings, &params, nullptr, c.get());
      rv != 0) {
    return fail(std::string("cannot start QUIC connection: ") + ngtcp2_strerror(rv));
  }
  set_keep_alive(c->conn, config.transport());
  if (auto ok = init_session(*c, GNUTLS_CLIENT); !ok) return fail(ok.error());
  gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, client_credentials());
  gnutls_session_set_verify_function(c->session, verify_server);
  bool is_ip = false;
  std::string sni = server_name_for_sni(server_name, is_ip);
  if (!is_ip) gnutls_server_name_set(c->session, GNUTLS_NAME_DNS, sni.data(), sni.size());
  if (const auto& alpn = config.alpn()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn->data())),
                         static_cast<unsigned>(alpn->size())};
    gnutls_alpn_set_protocols(c->session, &proto, 1, GNUTLS_ALPN_MANDATORY);
    c->alpn_required = true;
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  c->cids.emplace_back(scid.data, scid.datalen);
  return c;
}

// The sender's address is copied, clamped to the size of the address union. The token and the
// client's chosen destination id come from its first packet; original_dcid must echo that id in
// the server's transport parameters. Both that id and the new source id go into cids, so packets
// addressed to either reach this connection. Any failure returns nullptr with no reason.
std::shared_ptr<ConnState> make_server_conn(const std::shared_ptr<EndpointState>& ep,
                                            const ngtcp2_pkt_hd& hd, const ngtcp2_sockaddr* from,
                                            ngtcp2_socklen fromlen) {
  auto c = std::make_shared<ConnState>(ep, ep->strand);
  c->is_server = true;
  SocketAddress remote;
  std::memcpy(remote.data(), from, std::min<std::size_t>(fromlen, sizeof(ngtcp2_sockaddr_union)));
  remote.resize(fromlen);
  c->remote = remote;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  random_bytes(scid.data, kCidLen);
  ngtcp2_path_storage_init(&c->ps, &ep->local_sa.sa, ep->local_salen, from, fromlen, nullptr);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  default_settings(settings, params, ep->server_config.transport);
  settings.token = hd.token;
  params.original_dcid = hd.dcid;
  auto callbacks = make_callbacks(true);
  if (ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &c->ps.path, hd.version, &callbacks,
                             &settings, &params, nullptr, c.get()) != 0) {
    return nullptr;
  }
  set_keep_alive(c->conn, ep->server_config.transport);
  if (!init_session(*c, GNUTLS_SERVER)) return nullptr;
  gnutls_credentials_set(c->session, GNUTLS_CRD_CERTIFICATE, ep->server_cred);
  if (!ep->server_alpn.empty()) {
    // Not mandatory: a client offering none, or none of ours, goes on without ALPN.
    gnutls_alpn_set_protocols(c->session, ep->server_alpn.data(),
                              static_cast<unsigned>(ep->server_alpn.size()), 0);
  }
  ngtcp2_conn_set_tls_native_handle(c->conn, c->session);
  c->cids.emplace_back(hd.dcid.data, hd.dcid.datalen);
  c->cids.emplace_back(scid.data, scid.datalen);
  return c;
}

// The map owns the core; ngtcp2 keeps only a raw pointer as stream user data, which find_stream
// prefers over a map lookup.
std::shared_ptr<StreamCore> ConnState::add_stream(int64_t id) {
  auto core = std::make_shared<StreamCore>(id, strand);
  streams[id] = core;
  ngtcp2_conn_set_stream_user_data(conn, id, core.get());
  return core;
}

// A stream is queued at most once, and not while flow-blocked or closed; a write is scheduled
// regardless so acknowledgements and control frames still go out.
void ConnState::queue_send(StreamCore& s) {
  if (!s.send_pending && !s.send_blocked && !s.closed) {
    s.send_pending = true;
    send_queue.push_back(&s);
  }
  schedule_write();
}

// At most one write is posted at a time, and the posted handler holds a shared_ptr so the
// connection lives until it runs.
void ConnState::schedule_write() {
  if (write_scheduled || ended) return;
  write_scheduled = true;
  asio::post(strand, [self = shared_from_this()] { self->write_packets(); });
}

// Packets are built into the endpoint's shared tx_buf and sent in batches of equal-sized packets,
// so the first packet's size becomes the segment size gso. max_pkts is the send quantum over the
// packet size, clamped to 1–64: a 12000-byte quantum with 1200-byte packets gives 10. A round ends
// when ngtcp2 has nothing more to write, a short packet closes the batch, or max_pkts is reached.
void ConnState::write_packets() {
  write_scheduled = false;
  if (ended) return;
  auto& ep = *endpoint;
  if (ep.blocked) {
    ep.wait_writable(shared_from_this());
    return;
  }
  auto keep = shared_from_this();
  const std::size_t max_udp = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  const std::size_t max_pkts = std::clamp<std::size_t>(
      ngtcp2_conn_get_send_quantum(conn) / std::max<std::size_t>(max_udp, 1), 1, 64);
  if (ep.tx_buf.size() < max_pkts * max_udp)
    ep.tx_buf.resize(64 * std::max<std::size_t>(max_udp, 1500));
  uint8_t* buf = ep.tx_buf.data();
  const ngtcp2_tstamp ts = now_ts();
  ngtcp2_path_storage out;
  ngtcp2_path_storage_zero(&out);

  auto flush = [&](const uint8_t* data, std::size_t len, std::size_t gso) {
    return ep.send(out.path.remote.addr, out.path.remote.addrlen, data, len, gso);
  };

  for (int round = 0; round < 16; ++round) {
    std::size_t off = 0, npkts = 0, gso = 0;
    bool idle = false;
    while (npkts < max_pkts) {
      StreamCore* s = send_queue.empty() ? nullptr : send_queue.front();
      ngtcp2_vec vecs[16];
      std::size_t nv = 0;
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      int64_t sid = -1;
      if (s != nullptr) {
        sid = s->id;
        nv = s->unsent(vecs, 16);
        uint64_t covered = s->sent;
        for (std::size_t i = 0; i < nv; ++i) covered += vecs[i].len;
        // FIN is attached only when these vectors reach written, meaning the whole remainder of
        // the stream goes out in this call.
        if (s->fin_queued && covered == s->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize ndatalen = -1;
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(conn, &out.path, &pi, buf + off, max_udp,
                                                      &ndatalen, flags, sid, vecs, nv, ts);
      if (s != nullptr && ndatalen >= 0) {
        s->sent += static_cast<uint64_t>(ndatalen);
        // The stream leaves the queue once every byte is sent and, when FIN was queued, FIN went
        // out in this call.
        if (s->sent == s->written && (!s->fin_queued || (flags & NGTCP2_WRITE_STREAM_FLAG_FIN))) {
          s->send_pending = false;
          send_queue.pop_front();
        }
      }
      if (nwrite < 0) {
        // WRITE_MORE means the packet still has room, so the loop goes on filling it at the same
        // offset.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
        // Errors tied to one stream park it (flow-blocked) or fail its sender, and writing goes on
        // with the other streams; any other error closes the connection.
        if (s != nullptr &&
            (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED || nwrite == NGTCP2_ERR_STREAM_SHUT_WR ||
             nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
          if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            s->send_blocked = true;
          } else {
            s->fail_send("stream stopped by peer");
          }
          if (s->send_pending) {
            s->send_pending = false;
            send_queue.pop_front();
          }
          continue;
        }
        fail_with_liberr(static_cast<int>(nwrite));
        return;
      }
      if (nwrite == 0) {
        idle = true;
        break;
      }
      const auto size = static_cast<std::size_t>(nwrite);
      if (npkts > 0 && size > gso) {
        // A bigger packet cannot join this segment batch: send the batch, then it alone.
        if (!flush(buf, off, gso) || !flush(buf + off, size, size)) {
          ep.wait_writable(keep);
          return;
        }
        off = npkts = gso = 0;
        continue;
      }
      if (npkts == 0) gso = size;
      off += size;
      ++npkts;
      // A packet smaller than the segment size can only be the last of a batch, so it ends the
      // batch.
      if (size < gso) break;
    }
    // No ngtcp2_conn_update_pkt_tx_time: pacing would wake a timer every few packets, and each
    // wake-up re-arms the reactor's timerfd, which cost more than the sends themselves. The
    // congestion window still bounds how much is in flight.
    if (off > 0) {
      // When the endpoint cannot take the batch, the connection waits for the socket to become
      // writable, and the timer is armed so ngtcp2's expiry handling still runs.
      if (!flush(buf, off, gso)) {
        ep.wait_writable(keep);
        arm_timer();
        return;
      }
    }
    if (idle) {
      arm_timer();
      return;
    }
  }
  // After 16 full rounds there may be more to send, so another write is posted instead of looping
  // on, which lets other handlers on the strand run.
  arm_timer();
  schedule_write();
}

// armed_expiry holds the deadline currently armed, UINT64_MAX when none is. Armed at 50 ms with a
// new expiry of 80 ms, the wait is kept; it fires at 50 ms, handle_expiry finds nothing due, and
// write_packets re-arms for 80 ms. A nearer expiry calls expires_after, which cancels the pending
// wait, so its handler sees an error and returns without touching armed_expiry.
void ConnState::arm_timer() {
  if (ended) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
  // Re-arming costs a system call per packet batch; a timer already due earlier stays, and
  // when it fires early the expiry is simply read again.
  if (expiry >= armed_expiry) return;
  armed_expiry = expiry;
  const ngtcp2_tstamp now = now_ts();
  timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
  timer.async_wait([self = shared_from_this()](const asio::error_code& ec) {
    if (ec) return;
    self->armed_expiry = UINT64_MAX;
    self->on_timer();
  });
}

// Idle and handshake time-outs end the connection with their own texts and no close packet; any
// other error sends a close. After handling, write_packets sends what the expiry produced, such as
// retransmissions or a keep-alive, and re-arms the timer.
void ConnState::on_timer() {
  if (ended) return;
  int rv = ngtcp2_conn_handle_expiry(conn, now_ts());
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    end("connection idle time-out");
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    end("handshake time-out");
    return;
  }
  if (rv != 0) {
    fail_with_liberr(rv);
    return;
  }
  write_packets();
}

namespace {

// Turns the peer's CONNECTION_CLOSE into text: an application close keeps its code and reason, as
// in "closed by peer: code 5: go away". Transport codes from NGTCP2_CRYPTO_ERROR up to 0xff above
// it carry a TLS alert in their low byte, which is named through alert_name.
std::string peer_close_text(ngtcp2_conn* conn) {
  ngtcp2_connection_close_error e;
  ngtcp2_conn_get_connection_close_error(conn, &e);
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  std::string suffix = reason.empty() ? "" : ": " + reason;
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return "closed by peer: code " + std::to_string(e.error_code) + suffix;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return "connection idle time-out";
    default:
      break;
  }
  if ((e.error_code & ~uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
    return "closed by peer: TLS alert: " + alert_name(static_cast<uint8_t>(e.error_code & 0xff)) +
           suffix;
  }
  if (e.error_code == NGTCP2_NO_ERROR) return "closed by peer" + suffix;
  return "closed by peer: transport error " + std::to_string(e.error_code) + suffix;
}

}  // namespace

std::string ConnState::text_of_read_error(int rv) {
  // The ALPN refusal is checked first, because the library error it causes says nothing about the
  // reason.
  if (alpn_refused) return "TLS handshake failed: " + tls_failure;
  if (rv == NGTCP2_ERR_CRYPTO) {
    uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
    std::string text = "TLS handshake failed: ";
    text += tls_failure.empty() ? "alert " + alert_name(alert)
                                : tls_failure + " (alert " + alert_name(alert) + ")";
    return text;
  }
  return std::string("QUIC error: ") + ngtcp2_strerror(rv);
}

// DRAINING means the peer sent CONNECTION_CLOSE, so its reason becomes the end text and nothing is
// sent back; every other error sends a close through fail_with_liberr.
void ConnState::read_packet(const ngtcp2_path& path, const uint8_t* data, std::size_t len) {
  if (ended) return;
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, len, now_ts());
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    end(peer_close_text(conn));
  } else if (rv == NGTCP2_ERR_DROP_CONN) {
    end("connection dropped");
  } else {
    fail_with_liberr(rv);
  }
}

// No close is written once the connection is already closing or draining; the close fits in a
// single 1500-byte packet sent straight through the endpoint.
void ConnState::send_connection_close(const ngtcp2_connection_close_error& ccerr) {
  if (ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
  ngtcp2_path_storage out;
  ngtcp2_path_storage_zero(&out);
  uint8_t packet[1500];
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn, &out.path, &pi, packet, sizeof packet, &ccerr,
                                              now_ts());
  if (n > 0) endpoint->send(out.path.remote.addr, out.path.remote.addrlen, packet, n, 0);
}

// The text is taken before the close is sent. The alert sent is no_application_protocol for an
// ALPN refusal, the TLS alert for a crypto error, and otherwise a transport error derived from the
// library code.
void ConnState::fail_with_liberr(int rv) {
  if (ended) return;
  std::string text = text_of_read_error(rv);
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (alpn_refused) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, GNUTLS_A_NO_APPLICATION_PROTOCOL, nullptr, 0);
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(
        &ccerr, ngtcp2_conn_get_tls_alert(conn), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  send_connection_close(ccerr);
  end(std::move(text));
}

// The local text mirrors the peer's: "closed locally: code N", plus ": reason" when one is given.
void ConnState::close_local(uint64_t code, std::string_view reason) {
  if (ended) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
  send_connection_close(ccerr);
  std::string text = "closed locally: code " + std::to_string(code);
  if (!reason.empty()) text += ": " + std::string(reason);
  end(std::move(text));
}

// ended is set first, so every later call and re-entrant callback returns early, and keep holds
// the connection alive while the endpoint forgets it. Every stream fails in both directions with
// the connection's text, and every waiter (handshake, stream credit, incoming streams, closed) is
// woken so pending waits return; forget comes last, after all of that.
void ConnState::end(std::string text) {
  if (ended) return;
  auto keep = shared_from_this();
  ended = true;
  {
    std::lock_guard lock(info_mutex);
    error_text = text;
  }
  closed_flag.store(true);
  timer.cancel();
  for (auto& [id, s] : streams) {
    s->fail_recv(text);
    s->fail_send(text);
  }
  streams.clear();
  send_queue.clear();
  incoming_uni.clear();
  incoming_bidi.clear();
  handshake_ready.notify();
  credit_uni.notify();
  credit_bidi.notify();
  incoming.notify();
  ended_ready.notify();
  endpoint->forget(*this);
}

// drain_posted is cleared under the lock, so a try_stage after this point posts a fresh drain.
// Staged data is moved into the send buffer only up to kMaxBuffered, and is thrown away once the
// stream has a send error or the connection has ended.
void ConnState::drain(StreamCore& s) {
  std::lock_guard lock(s.stage_mutex);
  s.drain_posted = false;
  if (s.stage_size() == 0) return;
  if (s.send_error || ended) {
    s.staged.clear();
    s.staged_head = 0;
    return;
  }
  const std::size_t room =
      StreamCore::kMaxBuffered - std::min(StreamCore::kMaxBuffered, s.buffered());
  const std::size_t take = std::min(room, s.stage_size());
  if (take == 0) return;  // the next acknowledgement drains again
  s.append(s.staged.data() + s.staged_head, take);
  s.staged_head += take;
  s.send_ready.notify();
  queue_send(s);
}

// The counter is taken and reset under recv_mutex, so reads that land meanwhile start a new
// report. Bytes read over several calls, say 10000 in all, come back as one 10000-byte extension
// of both the stream and connection windows, and the write carries the new limits to the peer.
void ConnState::report_consumed(StreamCore& s) {
  std::size_t n = 0;
  {
    std::lock_guard lock(s.recv_mutex);
    n = s.consumed_unreported;
    s.consumed_unreported = 0;
    s.consume_posted = false;
  }
  if (ended || s.recv_discard || n == 0) return;
  ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  ngtcp2_conn_extend_max_offset(conn, n);
  schedule_write();
}

// The stream is dropped from send_queue so write_packets does not try to write to it again.
void ConnState::shutdown_stream_write(StreamCore& s, uint64_t code) {
  if (ended || s.closed) return;
  ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
  if (s.send_pending) {
    std::erase(send_queue, &s);
    s.send_pending = false;
  }
  schedule_write();
}

// report_consumed must run before recv_discard is set, because it returns nothing for a discarded
// stream. Unread bytes go back to the connection window only, since this stream will never be
// read. STOP_SENDING is requested only while the peer may still send; later data is dropped with
// its credit returned in on_recv_stream_data.
void ConnState::shutdown_stream_read(StreamCore& s, uint64_t code) {
  report_consumed(s);
  s.recv_discard = true;
  std::size_t unread = 0;
  bool ended_already = false;
  {
    std::lock_guard lock(s.recv_mutex);
    unread = s.recv_buf.size() - s.recv_head;
    s.recv_buf.clear();
    s.recv_head = 0;
    ended_already = s.fin_received || s.recv_error.has_value();
  }
  if (ended) return;
  // Unread bytes still count against the connection's window until given back.
  if (unread > 0) ngtcp2_conn_extend_max_offset(conn, unread);
  if (!ended_already && !s.closed) ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
  schedule_write();
}

}  // namespace halvoren::quic::detail
