// What the connections of one HTTP/3 server share: the UDP socket, the
// table of connection IDs, the limits on connections and handshakes, and
// the HTTP server core (handler workers, the registry of connections that
// shutdown walks, statistics). Internal to the server.
//
// Everything here runs on the endpoint's one I/O thread unless it says
// otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "platform/http/h3/quic.h"
#include "platform/http/h3/server.h"
#include "platform/http/server_core.h"
#include "platform/os/datagram.h"

namespace platform::http::h3 {

class Http3Session;

struct Endpoint {
  explicit Endpoint(ServerConfig c);

  // --- any thread ---
  // Loads the credentials, binds and starts the I/O thread.
  Status Start();
  // Stops taking connections and closes every one, telling each peer;
  // returns once that is done (or the I/O thread is gone). Does not wait
  // for handlers.
  void Close();
  // Joins the I/O thread once it has nothing left to do.
  void Join();

  // --- the I/O thread ---
  // Sends one packet for s; false when the socket's buffer is full: s is
  // resumed (ResumeSending) once there is room.
  bool Send(Http3Session& s, const ngtcp2_path& path, uint8_t ecn,
            std::span<const uint8_t> packet);
  void AddConnectionID(const ngtcp2_cid& cid, Http3Session& s);
  void RemoveConnectionID(const ngtcp2_cid& cid, Http3Session& s);
  // s finished its handshake, or ended without finishing it.
  void HandshakeEnded() { --handshakes; }
  // s ended: its IDs leave the table and the endpoint lets it go.
  void Forget(Http3Session& s);
  // The local address a datagram came to, as connections know it.
  os::SocketAddress LocalAddress(const os::ReceivedDatagram& d) const;
  // The value given to a datagram's sender as the local address, or none
  // when the socket is bound to one address.
  bool Wildcard() const { return wildcard; }

  ServerConfig config;
  ServerCore core;
  Credentials creds;
  boost::asio::ip::udp::socket socket;
  os::SocketAddress bound;  // the address the socket is bound to
  bool wildcard = false;    // bound to every interface: answers name their source
  std::string bound_addr;
  int bound_port = 0;
  SocketBuffers buffers;
  bool closed = false;  // Close ran on the I/O thread

 private:
  void Receive();
  void OnDatagram(const os::ReceivedDatagram& d, std::span<const uint8_t> packet);
  void Accept(const os::ReceivedDatagram& d, std::span<const uint8_t> packet);
  // s takes a datagram of this batch: it gets its AfterDatagrams at the end.
  void Batch(const std::shared_ptr<Http3Session>& s);
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const os::ReceivedDatagram& d);
  void WaitWritable();
  void CloseOnLoop();

  std::unordered_map<std::string, Http3Session*> ids_;
  std::unordered_map<Http3Session*, std::shared_ptr<Http3Session>> sessions_;
  size_t handshakes = 0;
  std::vector<std::weak_ptr<Http3Session>> blocked_;  // waiting for room to send
  bool waiting_writable_ = false;
  std::vector<uint8_t> buf_;
  std::vector<std::shared_ptr<Http3Session>> batch_;  // sessions of this batch
};

}  // namespace platform::http::h3
