/*
 * Makes one client Initial datagram with ngtcp2 without any socket. A client connection is created
 * on a made-up loopback path, given a TLS session, and asked for its first packet. That packet is
 * returned and the connection is dropped.
 */
#include "testing/quic_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <ngtcp2/ngtcp2.h>

#include "platform/http/h3/quic.h"

namespace testing_util {
namespace {

namespace h3 = platform::http::h3;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Owns the ngtcp2 connection and deletes it on every return path. ref lets the TLS layer reach the
// connection through user_data.
struct Client {
  ngtcp2_conn* conn = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  ~Client() {
    if (conn) ngtcp2_conn_del(conn);
  }
};

}  // namespace

std::vector<uint8_t> ClientInitial() {
  // Ports 1 and 2 only fill the path the connection needs; nothing is sent from or to them.
  sockaddr_in local = Loopback(1), remote = Loopback(2);
  ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof local},
                   {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof remote},
                   nullptr};
  ngtcp2_callbacks callbacks = h3::CryptoCallbacks(h3::Side::kClient);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = h3::Now();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_uni = 3;
  params.initial_max_data = 1 << 20;
  ngtcp2_cid dcid = h3::RandomConnectionID(), scid = h3::RandomConnectionID();
  Client c;
  c.ref.get_conn = [](ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Client*>(ref->user_data)->conn;
  };
  c.ref.user_data = &c;
  if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                             &settings, &params, nullptr, &c) != 0) {
    // Cleared so the destructor does not delete a connection that was never made.
    c.conn = nullptr;
    return {};
  }
  auto creds = h3::TrustCredentials("", "");
  if (!creds) return {};
  auto tls = h3::NewClientTlsSession(*creds, "127.0.0.1", &c.ref);
  if (!tls) return {};
  ngtcp2_conn_set_tls_native_handle(c.conn, tls->get());
  // The buffer holds the largest payload ngtcp2 may write and is cut to the packet's size. A
  // result of zero or a negative error gives an empty vector.
  std::vector<uint8_t> packet(NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, packet.data(), packet.size(),
                                         h3::Now());
  if (n <= 0) return {};
  packet.resize(static_cast<size_t>(n));
  return packet;
}

}  // namespace testing_util
