// The awaitable surface: each operation runs on the endpoint's strand and resumes the caller on
// its own executor (co_spawn with use_awaitable), carrying the caller's cancellation.
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "quic/internal.hpp"

namespace halvoren::quic {

using detail::ConnState;
using detail::StreamCore;

namespace {

// Reported when the awaiting coroutine's cancellation ends a wait, which the strand loops below
// see as wait() returning false.
constexpr const char* kCancelled = "operation cancelled";

// Takes info_mutex, the same lock the public getters use, because error_text is also read from
// outside the strand.
Error conn_error(const ConnState& c) {
  std::lock_guard lock(c.info_mutex);
  return Error{c.error_text};
}

SendStream make_send(const std::shared_ptr<ConnState>& c, const std::shared_ptr<StreamCore>& s) {
  return SendStream(std::make_shared<SendStream::State>(c, s));
}

RecvStream make_recv(const std::shared_ptr<ConnState>& c, const std::shared_ptr<StreamCore>& s) {
  return RecvStream(std::make_shared<RecvStream::State>(c, s));
}

// Loops because a wake does not prove either flag changed. If the connection ended before the
// handshake finished, the result carries the connection's error text rather than a generic
// failure.
asio::awaitable<Status> handshake_on_strand(std::shared_ptr<ConnState> c) {
  while (!c->handshake_done && !c->ended) {
    const bool woke = co_await c->handshake_ready.wait();
    if (!woke) co_return fail(kCancelled);
  }
  if (!c->handshake_done) co_return fail(conn_error(*c));
  co_return Status{};
}

// NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's stream limit is used up, so the loop waits on the
// credit signal for that kind of stream and tries again. Any other ngtcp2 error fails at once with
// its strerror text. The ended check comes first on every round, so a connection that dies while
// blocked fails on the next wake.
asio::awaitable<Result<std::shared_ptr<StreamCore>>> open_on_strand(std::shared_ptr<ConnState> c,
                                                                    bool bidi) {
  for (;;) {
    if (c->ended) co_return fail(conn_error(*c));
    int64_t id = -1;
    int rv = bidi ? ngtcp2_conn_open_bidi_stream(c->conn, &id, nullptr)
                  : ngtcp2_conn_open_uni_stream(c->conn, &id, nullptr);
    if (rv == 0) co_return c->add_stream(id);
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
      co_return fail(std::string("cannot open stream: ") + ngtcp2_strerror(rv));
    auto& credit = bidi ? c->credit_bidi : c->credit_uni;
    const bool woke = co_await credit.wait();
    if (!woke) co_return fail(kCancelled);
  }
}

// Streams already queued are handed out even after the connection has ended; only an empty queue
// on an ended connection fails. Both kinds share one incoming signal, so a wake meant for the
// other kind just finds this queue still empty and waits again.
asio::awaitable<Result<std::shared_ptr<StreamCore>>> accept_on_strand(std::shared_ptr<ConnState> c,
                                                                      bool bidi) {
  auto& queue = bidi ? c->incoming_bidi : c->incoming_uni;
  while (queue.empty()) {
    if (c->ended) co_return fail(conn_error(*c));
    const bool woke = co_await c->incoming.wait();
    if (!woke) co_return fail(kCancelled);
  }
  auto s = std::move(queue.front());
  queue.pop_front();
  co_return s;
}

// Cancellation yields Error{kCancelled} directly, because closed() returns an Error rather than a
// Result.
asio::awaitable<Error> closed_on_strand(std::shared_ptr<ConnState> c) {
  while (!c->ended) {
    const bool woke = co_await c->ended_ready.wait();
    if (!woke) co_return Error{kCancelled};
  }
  co_return conn_error(*c);
}

// The order decides which text wins: a stream's own failure (such as "stream reset") beats the
// connection's error, and writing after finish() fails with "stream already finished".
Status send_state(const ConnState& c, const StreamCore& s) {
  if (s.send_error) return fail(*s.send_error);
  if (c.ended) return fail(conn_error(c));
  if (s.fin_queued) return fail("stream already finished");
  return {};
}

// The slow path of write_all: the stage is full (or the stream ended); wait for room.
asio::awaitable<Status> write_on_strand(std::shared_ptr<ConnState> c, std::shared_ptr<StreamCore> s,
                                        std::span<const std::byte> bytes) {
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t left = bytes.size();
  while (left > 0) {
    if (auto ok = send_state(*c, *s); !ok) co_return ok;
    // Stages as much as fits. For example, with 10 bytes left and 4 bytes of room, take is 4 and
    // left becomes 6; the drain then hands staged bytes to the connection so room may free up
    // before the next round.
    const std::size_t take = s->stage_some(data, left);
    data += take;
    left -= take;
    c->drain(*s);
    if (left == 0) break;
    // Wait only when draining made no room (a drain's notification may have gone unheard).
    if (take > 0 || s->stage_room() > 0) continue;
    // Only reached when nothing was staged this round and the stage is still full, so a wake is
    // actually needed.
    const bool woke = co_await s->send_ready.wait();
    if (!woke) co_return fail(kCancelled);
  }
  co_return Status{};
}

asio::awaitable<Status> finish_on_strand(std::shared_ptr<ConnState> c,
                                         std::shared_ptr<StreamCore> s) {
  // The FIN goes after every staged byte.
  for (;;) {
    if (auto ok = send_state(*c, *s); !ok) co_return ok;
    c->drain(*s);
    // Waiting until the stage is empty keeps the FIN behind every staged byte, as the comment
    // above says.
    if (s->stage_empty()) break;
    const bool woke = co_await s->send_ready.wait();
    if (!woke) co_return fail(kCancelled);
  }
  // fin_queued stops further writes and the destructor's reset. send_closed is atomic, unlike
  // fin_queued, so code running off the strand can also read it.
  s->fin_queued = true;
  s->send_closed.store(true);
  c->queue_send(*s);
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> read_on_strand(std::shared_ptr<ConnState> c,
                                                    std::shared_ptr<StreamCore> s,
                                                    std::span<std::byte> out) {
  for (;;) {
    bool post_consume = false;
    auto r = s->try_read(out, post_consume);
    // Consumption is reported whenever try_read asks for it, even on a round that returned
    // nothing, so the peer's flow-control credit is not held back.
    if (post_consume) c->report_consumed(*s);
    if (r) co_return std::move(*r);
    // Data already buffered is returned before an ended connection is reported, so bytes that
    // arrived before the loss can still be read.
    if (c->ended) co_return fail(conn_error(*c));
    const bool woke = co_await s->recv_ready.wait();
    if (!woke) co_return fail(kCancelled);
  }
}

// co_spawn onto the strand with use_awaitable runs op there and resumes the caller on its own
// executor. The caller's cancellation is forwarded to the spawned op, and the waits above then
// return false.
template <class T>
asio::awaitable<T> on_strand(const detail::Strand& strand, asio::awaitable<T> op) {
  co_return co_await asio::co_spawn(strand, std::move(op), asio::use_awaitable);
}

}  // namespace

// The copied shared_ptrs keep the connection and the stream core alive until the posted job runs
// on the strand. The job resets with code 0 only when no FIN was queued and the send side has not
// already failed, so a finished or already-reset stream is left alone.
SendStream::State::~State() {
  // An unfinished stream is abandoned: tell the peer.
  asio::post(conn->strand, [c = conn, s = core] {
    if (!s->fin_queued && !s->send_error) {
      s->fail_send("stream reset");
      c->shutdown_stream_write(*s, 0);
    }
  });
}

RecvStream::State::~State() {
  // Always asks the peer to stop sending, with code 0, even when the stream already reached its
  // FIN.
  asio::post(conn->strand, [c = conn, s = core] { c->shutdown_stream_read(*s, 0); });
}

SendStream::SendStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
SendStream& SendStream::operator=(SendStream&&) noexcept = default;
SendStream::~SendStream() = default;

// A default-constructed or moved-from handle fails with "no stream". An empty span succeeds before
// the core is touched.
asio::awaitable<Status> SendStream::write_all(std::span<const std::byte> bytes) {
  if (!state_) co_return fail("no stream");
  if (bytes.empty()) co_return Status{};
  auto& core = *state_->core;
  bool post_drain = false;
  // Fast path off the strand: when try_stage accepts the bytes, only a drain is posted (when
  // try_stage asks for one) and the strand is never awaited. Otherwise write_on_strand receives
  // the whole span.
  if (core.try_stage(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), post_drain)) {
    if (post_drain)
      asio::post(state_->conn->strand, [c = state_->conn, s = state_->core] { c->drain(*s); });
    co_return Status{};
  }
  co_return co_await on_strand(state_->conn->strand,
                               write_on_strand(state_->conn, state_->core, bytes));
}

asio::awaitable<Status> SendStream::finish() {
  if (!state_) co_return fail("no stream");
  // There is no fast path here, because the FIN has to wait for the stage to empty, and that is
  // checked on the strand.
  co_return co_await on_strand(state_->conn->strand, finish_on_strand(state_->conn, state_->core));
}

void SendStream::reset(uint64_t code) {
  if (!state_) return;
  // Fire-and-forget: the failure and the stream shutdown happen when the strand runs this job, not
  // before reset returns.
  asio::post(state_->conn->strand, [c = state_->conn, s = state_->core, code] {
    s->fail_send("stream reset");
    c->shutdown_stream_write(*s, code);
  });
}

int64_t SendStream::id() const {
  // -1 for an empty handle.
  return state_ ? state_->core->id : -1;
}

RecvStream::RecvStream(std::shared_ptr<State> state) : state_(std::move(state)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
RecvStream& RecvStream::operator=(RecvStream&&) noexcept = default;
RecvStream::~RecvStream() = default;

namespace {

// Takes what is there without visiting the strand; waits there only when nothing is.
asio::awaitable<Result<std::size_t>> read_once(RecvStream::State& st, std::span<std::byte> out) {
  bool post_consume = false;
  auto r = st.core->try_read(out, post_consume);
  // The consumption report is posted rather than made here, because report_consumed runs on the
  // strand.
  if (post_consume) {
    asio::post(st.conn->strand, [c = st.conn, s = st.core] { c->report_consumed(*s); });
  }
  if (r) co_return std::move(*r);
  // The slow path retries try_read on the strand with the same buffer.
  co_return co_await on_strand(st.conn->strand, read_on_strand(st.conn, st.core, out));
}

}  // namespace

asio::awaitable<Status> RecvStream::read_exact(std::span<std::byte> out) {
  if (!state_) co_return fail("no stream");
  std::size_t filled = 0;
  while (filled < out.size()) {
    // Each round reads into the unfilled tail. With a 10-byte buffer and a first read of 4, the
    // next read targets subspan(4), which is 6 bytes. A 0 before the buffer is full means FIN and
    // fails, and the bytes already read stay in out.
    auto n = co_await read_once(*state_, out.subspan(filled));
    if (!n) co_return fail(n.error());
    if (*n == 0) co_return fail("stream finished");
    filled += *n;
  }
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> RecvStream::read_some(std::span<std::byte> out) {
  if (!state_) co_return fail("no stream");
  // An empty buffer returns 0 without reading, the same value a finished stream gives.
  if (out.empty()) co_return std::size_t{0};
  co_return co_await read_once(*state_, out);
}

int64_t RecvStream::id() const {
  return state_ ? state_->core->id : -1;
}

Connection::Connection(std::shared_ptr<State> state) : state_(std::move(state)) {}

Connection::~Connection() {
  // Nobody can use the connection any more: let the peer know.
  if (state_ && !is_closed()) close(0, "");
}

asio::awaitable<Status> Connection::handshake() {
  // The local copy of the shared_ptr keeps ConnState alive across the suspension, even if the
  // Connection is destroyed meanwhile.
  auto c = state_->conn;
  co_return co_await on_strand(c->strand, handshake_on_strand(c));
}

asio::awaitable<Result<SendStream>> Connection::open_uni() {
  auto c = state_->conn;
  auto s = co_await on_strand(c->strand, open_on_strand(c, false));
  if (!s) co_return fail(s.error());
  co_return make_send(c, *s);
}

asio::awaitable<Result<BidiStream>> Connection::open_bidi() {
  auto c = state_->conn;
  auto s = co_await on_strand(c->strand, open_on_strand(c, true));
  if (!s) co_return fail(s.error());
  co_return BidiStream{make_send(c, *s), make_recv(c, *s)};
}

asio::awaitable<Result<RecvStream>> Connection::accept_uni() {
  auto c = state_->conn;
  auto s = co_await on_strand(c->strand, accept_on_strand(c, false));
  if (!s) co_return fail(s.error());
  co_return make_recv(c, *s);
}

asio::awaitable<Result<BidiStream>> Connection::accept_bidi() {
  auto c = state_->conn;
  auto s = co_await on_strand(c->strand, accept_on_strand(c, true));
  if (!s) co_return fail(s.error());
  co_return BidiStream{make_send(c, *s), make_recv(c, *s)};
}

void Connection::close(uint64_t code, std::string_view reason) {
  // reason is copied into a std::string because the view may dangle before the strand runs the
  // job, which is why close can be called from any thread.
  asio::post(state_->conn->strand,
             [c = state_->conn, code, text = std::string(reason)] { c->close_local(code, text); });
}

asio::awaitable<Error> Connection::closed() {
  auto c = state_->conn;
  co_return co_await on_strand(c->strand, closed_on_strand(c));
}

bool Connection::is_closed() const {
  // Reads the atomic closed_flag without the strand, so it can be called from any thread.
  return state_->conn->closed_flag.load();
}

std::string Connection::error_text() const {
  std::lock_guard lock(state_->conn->info_mutex);
  return state_->conn->error_text;
}

SocketAddress Connection::remote_address() const {
  return state_->conn->remote;
}

std::string Connection::negotiated_alpn() const {
  std::lock_guard lock(state_->conn->info_mutex);
  return state_->conn->alpn;
}

std::string Connection::server_name() const {
  std::lock_guard lock(state_->conn->info_mutex);
  return state_->conn->server_name;
}

}  // namespace halvoren::quic
