#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "quen_mark/platform/platform.hpp"

namespace quen_mark::platform {
namespace {

constexpr std::uint32_t ESTABLISHED = 5;  // MIB_TCP_STATE_ESTAB
constexpr std::uint32_t TIME_WAIT = 11;   // MIB_TCP_STATE_TIME_WAIT

// A field laid out as Windows lays it: the bytes in network order from the field's first byte.
std::uint32_t field(std::array<unsigned char, 4> bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), bytes.size());
  return value;
}

TcpTableRow row(std::uint32_t state, std::array<unsigned char, 4> address, int port, std::uint32_t pid) {
  return {state, field(address),
          field({static_cast<unsigned char>(port >> 8), static_cast<unsigned char>(port & 0xFF), 0, 0}), pid};
}

constexpr std::array<unsigned char, 4> LOOPBACK{127, 0, 0, 1};
constexpr std::array<unsigned char, 4> ANY{0, 0, 0, 0};

struct TableCase {
  const char* name;
  std::vector<TcpTableRow> rows;
  std::optional<long long> owner;
};

TEST(ListenerTableTest, TheListenerThatTakesLoopbackConnectionsOnTheExactPortOwnsIt) {
  const int port = 5506;  // 0x1582: read with its bytes swapped it would be 33301
  const std::vector<TableCase> cases{
      {"empty table", {}, std::nullopt},
      {"loopback listener", {row(TCP_STATE_LISTEN, LOOPBACK, port, 4242)}, 4242},
      {"any-address listener", {row(TCP_STATE_LISTEN, ANY, port, 77)}, 77},
      {"other states on the port do not count",
       {row(ESTABLISHED, LOOPBACK, port, 11), row(TIME_WAIT, LOOPBACK, port, 12),
        row(TCP_STATE_LISTEN, LOOPBACK, port, 13)},
       13},
      {"only connections on the port", {row(ESTABLISHED, LOOPBACK, port, 11)}, std::nullopt},
      {"other ports, the byte-swapped number among them",
       {row(TCP_STATE_LISTEN, LOOPBACK, 33301, 21), row(TCP_STATE_LISTEN, LOOPBACK, 55060, 22),
        row(TCP_STATE_LISTEN, LOOPBACK, 550, 23), row(TCP_STATE_LISTEN, LOOPBACK, port + 1, 24)},
       std::nullopt},
      {"a listener on another address gets no loopback connection",
       {row(TCP_STATE_LISTEN, {192, 168, 1, 5}, port, 31), row(TCP_STATE_LISTEN, {127, 0, 0, 2}, port, 32)},
       std::nullopt},
      {"the address reversed is not loopback", {row(TCP_STATE_LISTEN, {1, 0, 0, 127}, port, 41)}, std::nullopt},
      {"loopback wins over an earlier any-address listener",
       {row(TCP_STATE_LISTEN, ANY, port, 51), row(TCP_STATE_LISTEN, LOOPBACK, port, 52)},
       52},
      {"the first of two any-address rows", {row(TCP_STATE_LISTEN, ANY, port, 61), row(TCP_STATE_LISTEN, ANY, port, 62)},
       61},
      {"owner 0, as Wine answers, is passed on for the caller to treat as unknown",
       {row(TCP_STATE_LISTEN, LOOPBACK, port, 0)},
       0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(listener_owner(c.rows, port), c.owner) << c.name;
  }
}

TEST(ListenerTableTest, EveryPortIsReadWhole) {
  for (const int port : {1, 80, 255, 256, 5506, 65535}) {
    EXPECT_EQ(listener_owner({row(TCP_STATE_LISTEN, LOOPBACK, port, 9)}, port), 9) << port;
  }
}

}  // namespace
}  // namespace quen_mark::platform
