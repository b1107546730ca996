#pragma once
// Private state of the QUIC adapter. Everything here is touched only on the endpoint's strand,
// except the members marked otherwise.
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "quic/quic.hpp"

namespace halvoren::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

// Wakes every coroutine waiting on it; a timer that never expires on its own.
class Notifier {
 public:
  explicit Notifier(const Strand& strand) : timer_(strand, asio::steady_timer::time_point::max()) {}
  // Returns false when the waiting coroutine was cancelled rather than notified.
  asio::awaitable<bool> wait();
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

ngtcp2_tstamp now_ts();

inline constexpr std::size_t kCidLen = 18;

struct CidKey {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  uint8_t len = 0;
  CidKey() = default;
  CidKey(const uint8_t* data, std::size_t n) : len(static_cast<uint8_t>(n)) {
    std::memcpy(bytes.data(), data, n);
  }
  bool operator==(const CidKey& o) const {
    return len == o.len && std::memcmp(bytes.data(), o.bytes.data(), len) == 0;
  }
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const {
    std::size_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < k.len; ++i) h = (h ^ k.bytes[i]) * 1099511628211ull;
    return h;
  }
};

struct ConnState;

// One stream of a connection. The application side stages writes and takes reads under the
// stream's mutexes without visiting the strand, so small writes and reads stay cheap; the strand
// moves staged bytes into the send chunks that ngtcp2 reads (kept until acknowledged).
struct StreamCore {
  static constexpr std::size_t kChunk = 64 * 1024;
  static constexpr std::size_t kMaxBuffered = 4 * 1024 * 1024;
  static constexpr std::size_t kStageMax = 1024 * 1024;

  StreamCore(int64_t id, const Strand& strand) : id(id), send_ready(strand), recv_ready(strand) {}

  int64_t id;
  // Send side, strand only: stream offsets acked <= sent <= written; chunks hold
  // [chunk_base, written).
  std::deque<std::unique_ptr<uint8_t[]>> chunks;
  std::vector<std::unique_ptr<uint8_t[]>> spare;
  uint64_t chunk_base = 0;
  uint64_t acked = 0;
  uint64_t sent = 0;
  uint64_t written = 0;
  bool fin_queued = false;    // finish() done: FIN follows the last byte
  bool send_pending = false;  // on the connection's list of streams with something to send
  bool send_blocked = false;  // waiting on flow control
  std::optional<std::string> send_error;
  Notifier send_ready;  // room in the stage, or the send side ended

  // Writes not yet moved into chunks; any thread.
  std::mutex stage_mutex;
  std::vector<uint8_t> staged;  // bytes from staged_head on are waiting
  std::size_t staged_head = 0;
  bool drain_posted = false;
  std::atomic<bool> send_closed{false};  // finished, reset or failed: writes take the slow path

  // Receive side, guarded by recv_mutex (ngtcp2 appends on the strand, readers take anywhere).
  std::mutex recv_mutex;
  std::vector<uint8_t> recv_buf;
  std::size_t recv_head = 0;
  bool fin_received = false;
  std::optional<std::string> recv_error;
  std::size_t consumed_unreported = 0;  // read but not yet returned to flow control
  bool consume_posted = false;
  bool recv_discard = false;  // strand only: the RecvStream is gone, drop what arrives
  Notifier recv_ready;

  bool closed = false;           // ngtcp2 has closed the stream
  bool credit_returned = false;  // a peer's stream: its slot was given back to the peer

  std::size_t buffered() const { return static_cast<std::size_t>(written - acked); }
  void append(const uint8_t* data, std::size_t len);
  // The unsent bytes as up to `max` vectors.
  std::size_t unsent(ngtcp2_vec* vecs, std::size_t max) const;
  void on_acked(uint64_t end);
  // Strand: ends the send side with `text` unless it already ended.
  void fail_send(const std::string& text);

  // Any thread: stages the bytes when they fit; `post_drain` says the strand must be told.
  bool try_stage(const uint8_t* data, std::size_t len, bool& post_drain);
  std::size_t stage_some(const uint8_t* data, std::size_t len);
  bool stage_empty();
  std::size_t stage_room();
  std::size_t stage_size() const { return staged.size() - staged_head; }
  void stage_append(const uint8_t* data, std::size_t len);

  // Strand: incoming data and the end of the receive side.
  void push(const uint8_t* data, std::size_t len, bool fin);
  void fail_recv(const std::string& text);
  // Any thread: copies what is there. Empty when nothing is there yet; 0 at FIN.
  std::optional<Result<std::size_t>> try_read(std::span<std::byte> out, bool& post_consume);
};

struct EndpointState;

struct ConnState : std::enable_shared_from_this<ConnState> {
  ConnState(std::shared_ptr<EndpointState> endpoint, const Strand& strand);
  ~ConnState();

  std::shared_ptr<EndpointState> endpoint;
  Strand strand;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  ngtcp2_path_storage ps{};
  std::vector<CidKey> cids;  // every source connection ID routed to us
  bool is_server = false;
  std::shared_ptr<const tls::ServerCertPolicy> policy;
  std::string tls_failure;     // why our certificate check refused the server
  bool alpn_required = false;  // the client offered a protocol and needs the server to pick it
  bool alpn_refused = false;

  asio::steady_timer timer;
  ngtcp2_tstamp armed_expiry = UINT64_MAX;
  bool write_scheduled = false;

  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  std::deque<StreamCore*> send_queue;  // streams with unsent data or FIN
  std::deque<std::shared_ptr<StreamCore>> incoming_uni, incoming_bidi;

  bool handshake_done = false;
  bool ended = false;
  bool touched = false;
  Notifier handshake_ready, credit_uni, credit_bidi, incoming, ended_ready;

  // Read from any thread.
  std::atomic<bool> closed_flag{false};
  mutable std::mutex info_mutex;
  std::string error_text;
  std::string alpn;
  std::string server_name;
  SocketAddress remote;

  ngtcp2_conn* get() const { return conn; }

  std::shared_ptr<StreamCore> add_stream(int64_t id);
  void queue_send(StreamCore& s);
  void schedule_write();
  void write_packets();
  void arm_timer();
  void on_timer();
  // A received datagram; `local` is the endpoint's bound address.
  void read_packet(const ngtcp2_path& path, const uint8_t* data, std::size_t len);
  void close_local(uint64_t code, std::string_view reason);
  // Ends the connection with `text`: wakes every waiter and drops it from the endpoint.
  void end(std::string text);
  void fail_with_liberr(int rv);
  // One CONNECTION_CLOSE packet, unless the connection is already closing or draining.
  void send_connection_close(const ngtcp2_connection_close_error& ccerr);
  std::string text_of_read_error(int rv);
  // Strand: moves staged writes into the send chunks.
  void drain(StreamCore& s);
  // Strand: gives read bytes back to flow control.
  void report_consumed(StreamCore& s);
  void shutdown_stream_write(StreamCore& s, uint64_t code);
  void shutdown_stream_read(StreamCore& s, uint64_t code);
};

struct EndpointState : std::enable_shared_from_this<EndpointState> {
  EndpointState(asio::any_io_executor ex);
  ~EndpointState();

  Strand strand;
  asio::ip::udp::socket socket;
  SocketAddress local;
  ngtcp2_sockaddr_union local_sa{};
  ngtcp2_socklen local_salen = 0;
  bool is_server = false;
  bool shut = false;
  bool gso_ok = true;

  std::optional<ClientConfig> client_config;
  ServerConfig server_config;
  gnutls_certificate_credentials_t server_cred = nullptr;
  std::vector<gnutls_datum_t> server_alpn;

  std::unordered_map<CidKey, std::shared_ptr<ConnState>, CidHash> by_cid;
  std::deque<std::shared_ptr<ConnState>> accept_queue;
  Notifier accept_ready;

  // Datagrams that could not be sent because the socket was full, and who waits for room.
  std::vector<uint8_t> blocked_buf;
  std::size_t blocked_gso = 0;
  ngtcp2_sockaddr_union blocked_to{};
  ngtcp2_socklen blocked_tolen = 0;
  bool blocked = false;
  std::vector<std::weak_ptr<ConnState>> waiting_writers;

  std::vector<uint8_t> rx_buf;
  std::vector<std::shared_ptr<ConnState>> touched;
  std::vector<uint8_t> tx_buf;
  bool write_wait_armed = false;

  void start_receiving();
  void on_readable();
  void handle_datagram(const ngtcp2_sockaddr* from, ngtcp2_socklen fromlen, const uint8_t* data,
                       std::size_t len);
  // Sends packets of `gso` bytes each (the last may be shorter). False when the socket is full:
  // the bytes are kept and sent when it drains.
  bool send(const ngtcp2_sockaddr* to, ngtcp2_socklen tolen, const uint8_t* data, std::size_t len,
            std::size_t gso);
  void wait_writable(const std::shared_ptr<ConnState>& conn);
  void shutdown();
  void forget(ConnState& conn);
};

}  // namespace halvoren::quic::detail

namespace halvoren::quic {
namespace detail {
// One half's hold on a stream; each half says in its destructor how it lets go.
struct StreamHalf {
  StreamHalf(std::shared_ptr<ConnState> c, std::shared_ptr<StreamCore> s)
      : conn(std::move(c)), core(std::move(s)) {}
  StreamHalf(const StreamHalf&) = delete;
  StreamHalf& operator=(const StreamHalf&) = delete;
  std::shared_ptr<ConnState> conn;
  std::shared_ptr<StreamCore> core;
};
}  // namespace detail

struct SendStream::State : detail::StreamHalf {
  using StreamHalf::StreamHalf;
  ~State();
};
struct RecvStream::State : detail::StreamHalf {
  using StreamHalf::StreamHalf;
  ~State();
};
struct Connection::State {
  std::shared_ptr<detail::ConnState> conn;
};
struct Endpoint::State {
  std::shared_ptr<detail::EndpointState> ep;
};
}  // namespace halvoren::quic
