// Datagrams of a QUIC client that starts handshakes and never finishes
// them, made in-process with ngtcp2: what a hostile or lost peer sends.
#pragma once

#include <cstdint>
#include <vector>

namespace testing_util {

// A client's first Initial packet (QUIC v1, padded to 1200 bytes) for a
// new connection with fresh random connection IDs; empty when ngtcp2 could
// not make one.
std::vector<uint8_t> ClientInitial();

}  // namespace testing_util
