#pragma once
// QUIC over UDP for the client and the test peers: ngtcp2 + GnuTLS driven by asio.
// Nothing outside this directory (and tls/) sees an ngtcp2 or GnuTLS type.
//
// Every awaitable here may be awaited from any executor; it resumes there. All state of one
// endpoint and its connections lives on one strand. Awaitables honour the awaiting coroutine's
// cancellation slot (so `timer || op` works): a cancelled operation completes with an error and
// leaves the connection usable.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sys/error.hpp"
#include "sys/socket_address.hpp"

namespace halvoren::tls {
class ServerCertPolicy;
}

namespace halvoren::quic {

struct TransportSettings {
  // Zero turns keep-alive off.
  std::chrono::milliseconds keep_alive{0};
  // Advertised to the peer as max_idle_timeout.
  std::chrono::milliseconds idle_timeout{30000};
};

// What a client connection offers and checks. Build with `ClientConfig::create`.
class ClientConfig {
 public:
  // Fails with "no initial cipher suite found" when the TLS library offers no cipher suite
  // usable for QUIC's initial packets.
  static Result<ClientConfig> create(std::optional<std::string> alpn,
                                     std::shared_ptr<const tls::ServerCertPolicy> policy,
                                     TransportSettings transport);

  const std::optional<std::string>& alpn() const { return alpn_; }
  const TransportSettings& transport() const { return transport_; }
  const std::shared_ptr<const tls::ServerCertPolicy>& policy() const { return policy_; }

 private:
  std::optional<std::string> alpn_;
  std::shared_ptr<const tls::ServerCertPolicy> policy_;
  TransportSettings transport_;
};

struct ServerConfig {
  std::string certificate_file;  // PEM chain
  std::string key_file;          // PEM private key
  // Protocols the server selects from; a client offering none is still accepted.
  std::vector<std::string> alpn;
  TransportSettings transport;
};

class Connection;

// The sending half of a stream. Moving is allowed; destroying an unfinished stream resets it.
class SendStream {
 public:
  SendStream() = default;
  SendStream(SendStream&&) noexcept;
  SendStream& operator=(SendStream&&) noexcept;
  ~SendStream();

  // Completes when every byte is accepted by the stream (waiting on flow control).
  asio::awaitable<Status> write_all(std::span<const std::byte> bytes);
  // Marks the end of the stream.
  asio::awaitable<Status> finish();
  // Abandons the stream with an application error code.
  void reset(uint64_t code);
  int64_t id() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit SendStream(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

// The receiving half of a stream. Destroying it tells the peer to stop sending.
class RecvStream {
 public:
  RecvStream() = default;
  RecvStream(RecvStream&&) noexcept;
  RecvStream& operator=(RecvStream&&) noexcept;
  ~RecvStream();

  // Fills `out` completely. Fails when the stream ends first (FIN: "stream finished"), is reset
  // by the peer, or the connection is lost (the connection's error text).
  asio::awaitable<Status> read_exact(std::span<std::byte> out);
  // Reads what is there (at least one byte); 0 means the peer finished the stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::byte> out);
  int64_t id() const;
  explicit operator bool() const { return state_ != nullptr; }

  struct State;
  explicit RecvStream(std::shared_ptr<State> state);

 private:
  std::shared_ptr<State> state_;
};

struct BidiStream {
  SendStream send;
  RecvStream recv;
};

// One QUIC connection. Shared: the session, the watcher and the endpoint all hold it.
class Connection {
 public:
  struct State;
  explicit Connection(std::shared_ptr<State> state);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Client side: completes when the handshake is done, or with the handshake's error
  // (TLS alert, idle time-out, closed by peer).
  asio::awaitable<Status> handshake();

  // Opening waits until the peer grants stream credit.
  asio::awaitable<Result<SendStream>> open_uni();
  asio::awaitable<Result<BidiStream>> open_bidi();
  // Server side (or either side): streams the peer opened.
  asio::awaitable<Result<RecvStream>> accept_uni();
  asio::awaitable<Result<BidiStream>> accept_bidi();

  // Closes with an application error code and reason. Callable from any thread; idempotent.
  void close(uint64_t code, std::string_view reason);
  // Completes when the connection has ended, with its error text (also for a clean close).
  asio::awaitable<Error> closed();
  bool is_closed() const;
  // Why it ended ("" while open): idle time-out, closed by peer (with code and reason),
  // handshake failure with its TLS alert, endpoint closed.
  std::string error_text() const;

  SocketAddress remote_address() const;
  // The protocol both sides agreed on; empty when none was negotiated.
  std::string negotiated_alpn() const;
  // The server name the client asked for (server side) or used (client side).
  std::string server_name() const;

 private:
  std::shared_ptr<State> state_;
};

// A UDP socket with its connections. Dropping the endpoint closes the socket and ends every
// connection on it.
class Endpoint {
 public:
  struct State;
  explicit Endpoint(std::shared_ptr<State> state);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // A client endpoint bound to [::]:0, dual-stack: IPv4 peers are reached as IPv4-mapped.
  static Result<std::unique_ptr<Endpoint>> bind_client(asio::any_io_executor executor);
  // A client endpoint bound to `local` (tests).
  static Result<std::unique_ptr<Endpoint>> bind_client(asio::any_io_executor executor,
                                                       const SocketAddress& local);
  static Result<std::unique_ptr<Endpoint>> bind_server(asio::any_io_executor executor,
                                                       const SocketAddress& local,
                                                       ServerConfig config);

  void set_default_client_config(ClientConfig config);
  // Starts a connection with the default client configuration. Fails at once, before any
  // packet is sent, when `server_name` is not a valid host name or no configuration is set.
  Result<std::shared_ptr<Connection>> connect(const SocketAddress& remote,
                                              std::string_view server_name);
  // Server side: the next connection whose handshake has completed.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept();

  SocketAddress local_address() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvoren::quic
