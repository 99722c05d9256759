// The test suite's X proxy: its framing and per-connection logic over byte buffers, then the
// proxy itself between xcb clients and a real Xvfb.
#include "x_proxy.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "x_test_env.hpp"

using namespace testing_support;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr ByteOrder LE = ByteOrder::little;
constexpr ByteOrder BE = ByteOrder::big;

// ---- Building protocol units ----

struct Writer {
  // Only u16 and u32 consult this; u8 and text write the same bytes in either order.
  ByteOrder order;
  Bytes bytes;

  Writer& u8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  Writer& u16(uint16_t v) {
    // Grows the buffer first and then writes in place, because write_u16 stores into bytes that
    // must already exist. u32 works the same way with four bytes.
    bytes.resize(bytes.size() + 2);
    write_u16(bytes, bytes.size() - 2, v, order);
    return *this;
  }
  Writer& u32(uint32_t v) {
    bytes.resize(bytes.size() + 4);
    write_u32(bytes, bytes.size() - 4, v, order);
    return *this;
  }
  // Pads the whole buffer to a multiple of 4, not the string itself. The two agree as long as the
  // text starts on a 4-byte boundary, which holds for the 12-byte setup header and for the 4 bytes
  // before a QueryExtension name.
  Writer& text(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    while (bytes.size() % 4 != 0)
      bytes.push_back(0);
    return *this;
  }
};

// Builds the 12-byte connection setup header, then the authorization name and data, each padded to
// 4. The two length fields carry the unpadded sizes, so a reader has to round them up itself:
// "ABCDE" is announced as 5 but takes 8 bytes, giving 20 in all.
Bytes client_setup(ByteOrder order, std::string_view auth_name = "",
                   std::string_view auth_data = "") {
  Writer w{order, {}};
  w.u8(order == LE ? 'l' : 'B').u8(0).u16(11).u16(0);
  w.u16(static_cast<uint16_t>(auth_name.size())).u16(static_cast<uint16_t>(auth_data.size()));
  w.u16(0).text(auth_name).text(auth_data);
  return w.bytes;
}

// A request with the length field filled in; the body is padded to 4 bytes.
Bytes request(ByteOrder order, uint8_t major, uint8_t minor, Bytes body = {}) {
  while (body.size() % 4 != 0)
    body.push_back(0);
  Writer w{order, {}};
  // The length field counts 4-byte units and includes the header, so an 8-byte body gives 3. A
  // body of 262,140 bytes would wrap the field to 0, which is the mark of the BIG-REQUESTS form;
  // requests of that form are spelled out as raw bytes in the cases instead.
  w.u8(major).u8(minor).u16(static_cast<uint16_t>(1 + body.size() / 4));
  w.bytes.insert(w.bytes.end(), body.begin(), body.end());
  return w.bytes;
}

// For "SHAPE" the body is a 2-byte length of 5, 2 unused bytes and the name padded to 8, which
// makes a 16-byte request with opcode 98.
Bytes query_extension(ByteOrder order, std::string_view name) {
  Writer body{order, {}};
  body.u16(static_cast<uint16_t>(name.size())).u16(0).text(name);
  return request(order, 98, 0, body.bytes);
}

// Builds an 8-byte header followed by extra_units times 4 bytes of filler, so 2 units give 16
// bytes and 300 give 1208. The filler is not zero, so a reader that loses its place in the setup
// does not land on bytes that look like an empty field.
Bytes server_setup(ByteOrder order, uint8_t status, uint16_t extra_units) {
  Writer w{order, {}};
  w.u8(status).u8(0).u16(11).u16(0).u16(extra_units);
  w.bytes.resize(8 + 4u * extra_units, 0xab);
  return w.bytes;
}

// A reply, error or event of 32 bytes plus extra 4-byte units (the length field for replies).
Bytes packet(ByteOrder order, uint8_t type, uint16_t sequence, uint32_t extra_units = 0) {
  Writer w{order, {}};
  w.u8(type).u8(0).u16(sequence).u32(extra_units);
  // Everything after the first 8 bytes is zero, so a test patches in just the fields it cares
  // about and can compare the whole packet afterwards.
  w.bytes.resize(32 + 4u * extra_units, 0);
  return w.bytes;
}

// Byte 8 says the extension is present, byte 9 is its major opcode, and bytes 10 and 11 are its
// first event and first error. The proxy stream learns the opcode's name from such a reply,
// matched by sequence to the QueryExtension that asked.
Bytes query_extension_reply(ByteOrder order, uint16_t sequence, uint8_t major) {
  Bytes reply = packet(order, 1, sequence);
  reply[8] = 1;
  reply[9] = major;
  reply[10] = 90;
  reply[11] = 150;
  return reply;
}

// Makes a unit that is one byte short of complete, the tightest cut a framer has to notice. The
// argument must not be empty, since pop_back on an empty vector is undefined.
Bytes without_last(Bytes b) {
  b.pop_back();
  return b;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts)
    all.insert(all.end(), part.begin(), part.end());
  return all;
}

// ---- Byte order ----

TEST(XProxyBytes, ReadsAndWritesEachByteOrder) {
  Bytes b{1, 2, 3, 4};
  EXPECT_EQ(read_u16(b, 0, LE), 0x0201);
  EXPECT_EQ(read_u16(b, 2, BE), 0x0304);
  EXPECT_EQ(read_u32(b, 0, LE), 0x04030201u);
  EXPECT_EQ(read_u32(b, 0, BE), 0x01020304u);
  for (ByteOrder order : {LE, BE}) {
    Bytes out(6, 0);
    // Offset 1 checks that values need no alignment. The 32-bit value fills bytes 1 to 4 and the
    // 16-bit write below overlaps byte 1, so the first read has to come before the second write.
    write_u32(out, 1, 0xa1b2c3d4, order);
    EXPECT_EQ(read_u32(out, 1, order), 0xa1b2c3d4u);
    write_u16(out, 0, 0xbeef, order);
    EXPECT_EQ(read_u16(out, 0, order), 0xbeef);
  }
  Bytes out(4, 0);
  // A round trip alone would still pass if reading and writing swapped bytes in the same wrong
  // way, so this compares the written bytes with literal ones.
  write_u32(out, 0, 0x01020304, BE);
  EXPECT_EQ(out, (Bytes{1, 2, 3, 4}));
}

// ---- Framing ----

struct ClientSetupCase {
  std::string name;
  Bytes bytes;
  FrameStatus status;
  // Expected length of the whole setup, header included. It is compared only when the case is
  // complete or holds the full 12-byte header; shorter cases put 0 here and it goes unchecked.
  std::size_t size;
  ByteOrder order;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it a failure would show the struct as a dump of raw bytes. The other case types below have one
// for the same reason.
void PrintTo(const ClientSetupCase& c, std::ostream* os) {
  *os << c.name;
}

class ClientSetupFraming : public testing::TestWithParam<ClientSetupCase> {};

TEST_P(ClientSetupFraming, FindsTheSetupsEnd) {
  const auto& c = GetParam();
  ClientSetupFrame frame = frame_client_setup(c.bytes);
  EXPECT_EQ(frame.status, c.status);
  if (c.status == FrameStatus::malformed) {
    EXPECT_NE(frame.problem.find("neither 'l' nor 'B'"), std::string::npos) << frame.problem;
    return;
  }
  // Once the header is in, the total is known even though the body is not: CookieCut holds 47
  // bytes and must still report 48.
  if (c.status == FrameStatus::complete || c.bytes.size() >= 12) {
    EXPECT_EQ(frame.size, c.size);
  }
  EXPECT_EQ(frame.order, c.order);
}

// The total is 12 bytes of header, 20 of padded name and 16 of data, so 48. One case feeds it
// whole and another feeds it without its last byte.
Bytes cookie_setup = client_setup(LE, "MIT-MAGIC-COOKIE-1", std::string(16, 'k'));

// The lambda at the end turns each case's name into the test's suffix, so names must be unique
// within the list and made of letters and digits. UnknownOrder holds just 4 bytes: a bad first
// byte has to be reported at once, without waiting for the rest of the header.
INSTANTIATE_TEST_SUITE_P(
    Cases, ClientSetupFraming,
    testing::Values(
        ClientSetupCase{"Empty", {}, FrameStatus::incomplete, 0, LE},
        ClientSetupCase{"HeaderCut", without_last(client_setup(LE)), FrameStatus::incomplete, 0,
                        LE},
        ClientSetupCase{"LittleWithoutAuth", client_setup(LE), FrameStatus::complete, 12, LE},
        // 18 bytes of name pad to 20, 16 of data stay 16
        ClientSetupCase{"LittleWithCookie", cookie_setup, FrameStatus::complete, 48, LE},
        ClientSetupCase{"CookieCut", without_last(cookie_setup), FrameStatus::incomplete, 48, LE},
        ClientSetupCase{"BigWithName", client_setup(BE, "ABCDE"), FrameStatus::complete, 20, BE},
        ClientSetupCase{"UnknownOrder", Bytes{'x', 0, 0, 11}, FrameStatus::malformed, 0, LE}),
    [](const auto& p) { return p.param.name; });

struct RequestCase {
  std::string name;
  Bytes bytes;
  ByteOrder order;
  FrameStatus status;
  // Expected length of the first request in bytes, or 0 while too little has arrived to know it.
  // Unlike the setup cases, this is compared for every case that is not malformed.
  std::size_t size;
  uint8_t major;
  uint8_t minor;
};

void PrintTo(const RequestCase& c, std::ostream* os) {
  *os << c.name;
}

class RequestFraming : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestFraming, CutsOneRequest) {
  const auto& c = GetParam();
  RequestFrame frame = frame_request(c.bytes, c.order);
  EXPECT_EQ(frame.status, c.status) << frame.problem;
  if (c.status == FrameStatus::malformed) {
    EXPECT_FALSE(frame.problem.empty());
    return;
  }
  EXPECT_EQ(frame.size, c.size);
  // The opcodes sit in the first two bytes but are expected once the 4-byte header is there.
  // BigRequestLengthCut relies on this: with 6 bytes the size is still 0, while major 135 and
  // minor 7 are already known.
  if (c.bytes.size() >= 4) {
    EXPECT_EQ(frame.major, c.major);
    EXPECT_EQ(frame.minor, c.minor);
  }
}

// A zero length field means that a 32-bit length follows, which also counts the 8 header bytes.
// BigRequest announces 3 units, so 12 bytes; BigRequestBodyCut has bytes 0, 1, 0, 0, which is 256
// units or 1024 bytes. One unit would end inside the 8-byte header and is malformed, as is
// 0x7fffffff units, almost 8 GiB, which would otherwise have the proxy waiting for data that never
// comes. NextRequestLeftAlone holds two headers and must stop after the first 4 bytes.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestFraming,
    testing::Values(
        RequestCase{"HeaderCut", {43, 0, 1}, LE, FrameStatus::incomplete, 0, 0, 0},
        RequestCase{"HeaderOnly", {43, 0, 1, 0}, LE, FrameStatus::complete, 4, 43, 0},
        RequestCase{"NextRequestLeftAlone",
                    {43, 0, 1, 0, 16, 0, 9, 0},
                    LE,
                    FrameStatus::complete,
                    4,
                    43,
                    0},
        RequestCase{"BodyCut", {16, 1, 3, 0, 5, 0, 0, 0}, LE, FrameStatus::incomplete, 12, 16, 1},
        RequestCase{"BigEndianLength",
                    {16, 1, 0, 3, 0, 5, 0, 0, 'A', 'B'},
                    BE,
                    FrameStatus::incomplete,
                    12,
                    16,
                    1},
        RequestCase{
            "BigEndianComplete", {16, 1, 0, 2, 0, 5, 0, 0}, BE, FrameStatus::complete, 8, 16, 1},
        RequestCase{"BigRequest",
                    {135, 7, 0, 0, 3, 0, 0, 0, 1, 2, 3, 4},
                    LE,
                    FrameStatus::complete,
                    12,
                    135,
                    7},
        RequestCase{
            "BigRequestLengthCut", {135, 7, 0, 0, 3, 0}, LE, FrameStatus::incomplete, 0, 135, 7},
        RequestCase{"BigRequestBodyCut",
                    {18, 0, 0, 0, 0, 1, 0, 0},
                    LE,
                    FrameStatus::incomplete,
                    1024,
                    18,
                    0},
        RequestCase{
            "BigRequestBigEndian", {18, 0, 0, 0, 0, 0, 0, 2}, BE, FrameStatus::complete, 8, 18, 0},
        RequestCase{"BigRequestShorterThanItsHeader",
                    {18, 0, 0, 0, 1, 0, 0, 0},
                    LE,
                    FrameStatus::malformed,
                    0,
                    18,
                    0},
        RequestCase{"BigRequestBeyondAnyServer",
                    {18, 0, 0, 0, 0xff, 0xff, 0xff, 0x7f},
                    LE,
                    FrameStatus::malformed,
                    0,
                    18,
                    0}),
    [](const auto& p) { return p.param.name; });

struct ServerSetupCase {
  std::string name;
  Bytes bytes;
  ByteOrder order;
  FrameStatus status;
  std::size_t size;
};

void PrintTo(const ServerSetupCase& c, std::ostream* os) {
  *os << c.name;
}

class ServerSetupFraming : public testing::TestWithParam<ServerSetupCase> {};

TEST_P(ServerSetupFraming, FindsTheSetupsEnd) {
  const auto& c = GetParam();
  ServerSetupFrame frame = frame_server_setup(c.bytes, c.order);
  EXPECT_EQ(frame.status, c.status);
  // The size is known once the 8-byte header has arrived, so a cut body still reports the full
  // length: BodyCut has 15 bytes and expects 16.
  if (c.status != FrameStatus::malformed && c.bytes.size() >= 8) {
    EXPECT_EQ(frame.size, c.size);
  }
}

// BigEndian uses 300 units because both bytes of 0x012c matter: read in the wrong order it would
// be 0x2c01, or 11,265 units, instead of the 1208 bytes expected. Failed is a complete setup as
// far as framing goes; only a status the protocol does not define is malformed.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServerSetupFraming,
    testing::Values(
        ServerSetupCase{"Success", server_setup(LE, 1, 2), LE, FrameStatus::complete, 16},
        ServerSetupCase{"Failed", server_setup(LE, 0, 1), LE, FrameStatus::complete, 12},
        ServerSetupCase{"BigEndian", server_setup(BE, 1, 300), BE, FrameStatus::complete, 1208},
        ServerSetupCase{"HeaderCut", Bytes(7, 1), LE, FrameStatus::incomplete, 0},
        ServerSetupCase{"BodyCut", without_last(server_setup(LE, 1, 2)), LE,
                        FrameStatus::incomplete, 16},
        ServerSetupCase{"UnknownStatus", server_setup(LE, 3, 0), LE, FrameStatus::malformed, 0}),
    [](const auto& p) { return p.param.name; });

struct PacketCase {
  std::string name;
  Bytes bytes;
  ByteOrder order;
  FrameStatus status;
  std::size_t size;
  PacketKind kind;
  uint16_t sequence;
};

void PrintTo(const PacketCase& c, std::ostream* os) {
  *os << c.name;
}

// Changes the announced length without adding any bytes, so the packet's claim and its real size
// can disagree. The vector is taken by value, which leaves the caller's packet as it was.
Bytes with_length_field(Bytes b, uint32_t units, ByteOrder order) {
  write_u32(b, 4, units, order);
  return b;
}

class PacketFraming : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketFraming, CutsOnePacket) {
  const auto& c = GetParam();
  ServerPacketFrame frame = frame_server_packet(c.bytes, c.order);
  EXPECT_EQ(frame.status, c.status);
  // Below 32 bytes there is no full packet header to judge, so kind, size and sequence are left
  // unchecked; the values in those cases are fillers.
  if (c.status == FrameStatus::malformed || c.bytes.size() < 32)
    return;
  EXPECT_EQ(frame.size, c.size);
  EXPECT_EQ(frame.kind, c.kind);
  EXPECT_EQ(frame.sequence, c.sequence);
}

// Replies and generic events (type 35) extend past 32 bytes by their length field; errors and
// other events are 32 bytes whatever bytes 4 to 7 hold. The 0x80 bit marks an event sent by a
// client and must be masked off before the type is judged: 0x80 | 35 still has a length and 0x80 |
// 12 still has none. GenericEvent announces one unit but holds 32 bytes, so it is incomplete at
// 36.
INSTANTIATE_TEST_SUITE_P(
    Cases, PacketFraming,
    testing::Values(
        PacketCase{"Short", Bytes(31, 0), LE, FrameStatus::incomplete, 0, PacketKind::error, 0},
        PacketCase{"Error", packet(LE, 0, 7), LE, FrameStatus::complete, 32, PacketKind::error, 7},
        // An event's bytes 4-7 are its own fields, not a length.
        PacketCase{"Event", with_length_field(packet(LE, 2, 9), 1000, LE), LE,
                   FrameStatus::complete, 32, PacketKind::event, 9},
        PacketCase{"SentEvent", with_length_field(packet(LE, 0x80 | 12, 9), 1000, LE), LE,
                   FrameStatus::complete, 32, PacketKind::event, 9},
        PacketCase{"ShortReply", packet(LE, 1, 3), LE, FrameStatus::complete, 32, PacketKind::reply,
                   3},
        PacketCase{"LongReply", packet(LE, 1, 0x1234, 2), LE, FrameStatus::complete, 40,
                   PacketKind::reply, 0x1234},
        PacketCase{"LongReplyCut", without_last(packet(LE, 1, 5, 2)), LE, FrameStatus::incomplete,
                   40, PacketKind::reply, 5},
        PacketCase{"BigEndianReply", packet(BE, 1, 0x0102, 3), BE, FrameStatus::complete, 44,
                   PacketKind::reply, 0x0102},
        PacketCase{"GenericEvent", with_length_field(packet(LE, 35, 4), 1, LE), LE,
                   FrameStatus::incomplete, 36, PacketKind::event, 4},
        PacketCase{"GenericEventWhole", packet(LE, 35, 4, 1), LE, FrameStatus::complete, 36,
                   PacketKind::event, 4},
        PacketCase{"SentGenericEvent", packet(LE, 0x80 | 35, 4, 1), LE, FrameStatus::complete, 36,
                   PacketKind::event, 4},
        PacketCase{"ReplyBeyondAnyServer", with_length_field(packet(LE, 1, 1), 0x7fffffff, LE), LE,
                   FrameStatus::malformed, 0, PacketKind::reply, 1}),
    [](const auto& p) { return p.param.name; });

// The wire carries only the low 16 bits, so the answer belongs to the newest request with those
// bits that has already been sent. After 0x21234 requests, wire 0x1235 cannot mean 0x21235, which
// is still to come, so it is 0x11235. After 0x10002, wire 0xffff likewise falls back to 0xffff.
TEST(XProxySequence, WidensTheWireNumberToTheRequestItAnswers) {
  struct Case {
    uint16_t wire;
    uint64_t sent;
    uint64_t full;
  };
  for (auto c : std::vector<Case>{{0, 0, 0},
                                  {5, 5, 5},
                                  {3, 5, 3},
                                  {0xffff, 0x10002, 0xffff},
                                  {2, 0x10002, 0x10002},
                                  {0x1234, 0x21234, 0x21234},
                                  {0x1235, 0x21234, 0x11235}}) {
    EXPECT_EQ(widen_sequence(c.wire, c.sent), c.full) << c.wire << " after " << c.sent;
  }
}

// ---- One connection's streams ----

// The proxy's view of one connection: what it forwards each way.
class Conversation {
 public:
  explicit Conversation(XProxyRules rules, ByteOrder order = LE, std::size_t chunk = 0)
      : stream_(std::move(rules)), order_(order), chunk_(chunk) {}

  // Feeds the bytes in chunks of the given size (0: whole); returns the last action.
  StreamAction client(const Bytes& bytes) { return feed(bytes, true); }
  StreamAction server(const Bytes& bytes) { return feed(bytes, false); }
  // The client's setup has to go first, because a server that speaks before it is treated as a
  // fault. The server's setup takes 16 bytes, which is why some tests look for the first packet in
  // to_client at offset 16.
  StreamAction start() {
    client(client_setup(order_));
    return server(server_setup(order_, 1, 2));
  }
  // Introduces an extension: the client's QueryExtension and the server's positive answer.
  void learn(const std::string& name, uint8_t major) {
    // Counts up before use because X numbers a connection's requests from 1; the reply built below
    // must carry the number of the request just sent.
    ++sequence_;
    client(query_extension(order_, name));
    server(query_extension_reply(order_, sequence_, major));
  }
  // Gives the number of the next request in the order sent. The stream keeps its own count, so a
  // test that relies on this must call it once for each request it sent, or the replies it builds
  // will answer the wrong one.
  uint16_t next_sequence() { return ++sequence_; }
  // The sum wraps at 16 bits just as the wire number does: 1 plus 0xffff gives 0, and the next
  // request is 1 again.
  void skip_sequences(uint16_t n) { sequence_ = static_cast<uint16_t>(sequence_ + n); }

  ProxyStream& stream() { return stream_; }
  // Both outputs grow over the whole conversation, setup included. A test that wants just the
  // bytes of its next step clears the buffer first.
  Bytes to_server;
  Bytes to_client;

 private:
  // Each chunk goes to the stream in turn even if an earlier one ended the connection, and the
  // action of the last chunk is what counts. The final chunk may be shorter. Empty input never
  // reaches the stream and returns go_on.
  StreamAction feed(const Bytes& bytes, bool from_client) {
    StreamAction action = StreamAction::go_on;
    std::size_t step = chunk_ == 0 ? std::max<std::size_t>(bytes.size(), 1) : chunk_;
    for (std::size_t at = 0; at < bytes.size(); at += step) {
      std::span<const uint8_t> part(bytes.data() + at, std::min(step, bytes.size() - at));
      action =
          from_client ? stream_.from_client(part, to_server) : stream_.from_server(part, to_client);
    }
    return action;
  }

  ProxyStream stream_;
  ByteOrder order_;
  std::size_t chunk_;
  uint16_t sequence_ = 0;
};

class StreamChunks : public testing::TestWithParam<std::size_t> {};

// Feeds the whole client side before any server byte, in chunks that may split any unit. The bytes
// must come out identical in both directions, and the records must not depend on how the input was
// split.
TEST_P(StreamChunks, RelaysEverythingUnchangedAndNumbersTheRequests) {
  Conversation talk({}, LE, GetParam());
  Bytes setup = client_setup(LE, "MIT-MAGIC-COOKIE-1", std::string(16, 'k'));
  Bytes requests = concat({request(LE, 43, 0), query_extension(LE, "SHAPE"),
                           request(LE, 18, 0, Bytes(400, 7)), request(LE, 129, 3, Bytes(4, 1))});
  Bytes big{18, 0, 0, 0, 4, 0, 0, 0, 9, 9, 9, 9, 8, 8, 8, 8};  // BIG-REQUESTS form
  Bytes from_client = concat({setup, requests, big});
  EXPECT_EQ(talk.client(from_client), StreamAction::go_on);
  EXPECT_EQ(talk.to_server, from_client);

  // Answers the requests in order with every shape of packet: plain replies, a generic event with
  // 12 extra bytes, an error, a normal event and a reply with 4 extra bytes. A framer that
  // misjudged one length would misread the packets behind it.
  Bytes from_server =
      concat({server_setup(LE, 1, 5), packet(LE, 1, 1), query_extension_reply(LE, 2, 129),
              packet(LE, 35, 2, 3), packet(LE, 0, 3), packet(LE, 12, 3), packet(LE, 1, 4, 1)});
  EXPECT_EQ(talk.server(from_server), StreamAction::go_on);
  EXPECT_EQ(talk.to_client, from_server);

  // Each record keeps the request's first bytes: a long one only the start of it.
  Bytes long_head = request(LE, 18, 0, Bytes(400, 7));
  // The request is 404 bytes long, so its record is cut to RECORDED_HEAD_SIZE. The other requests
  // are 16 bytes or less and are expected whole, so this test needs that constant to be at least
  // 16.
  long_head.resize(RECORDED_HEAD_SIZE);
  // The fifth field is the extension's name. It is empty for request 4, although that uses SHAPE's
  // opcode 129, because the name is settled when the request passes and SHAPE's answer had not yet
  // arrived.
  std::vector<RequestRecord> expected{{1, 1, 43, 0, "", request(LE, 43, 0)},
                                      {1, 2, 98, 0, "", query_extension(LE, "SHAPE")},
                                      {1, 3, 18, 0, "", long_head},
                                      {1, 4, 129, 3, "", request(LE, 129, 3, Bytes(4, 1))},
                                      {1, 5, 18, 0, "", big}};
  EXPECT_EQ(talk.stream().take_requests(), expected);
  // Once QueryExtension has been answered, the opcode has its name.
  talk.client(request(LE, 129, 4));
  // Only request 6 is returned, so the earlier call also emptied the list; the numbering carries
  // on regardless.
  EXPECT_EQ(talk.stream().take_requests(),
            (std::vector<RequestRecord>{{1, 6, 129, 4, "SHAPE", request(LE, 129, 4)}}));
}

// 0 feeds everything in one piece and 1 splits at every byte. The odd sizes move the cut through
// the 4-byte units, and 33 runs one byte past a 32-byte packet.
INSTANTIATE_TEST_SUITE_P(Splits, StreamChunks, testing::Values(0, 1, 3, 7, 33));

// A ready rewrite: the extension it needs (learned first), the request it changes and one of the
// same family it leaves alone, and the reply fields before and after.
struct Field {
  std::size_t at;
  int width;  // bytes
  // Written into the server's reply, and what the client must still see when the request was not
  // the rewrite's target. A field with equal before and after values shows that the rewrite leaves
  // it alone.
  uint32_t before;
  uint32_t after;
};

struct RewriteCase {
  std::string name;
  // A factory rather than a ready object, so each test builds its own ReplyRewrite.
  std::function<ReplyRewrite()> rewrite;
  std::string extension;  // empty: none to learn
  uint8_t major;
  // Builds the request in the byte order under test, since every case runs in both.
  std::function<Bytes(ByteOrder)> target;
  std::function<Bytes(ByteOrder)> other;
  std::vector<Field> fields;
};

void PrintTo(const RewriteCase& c, std::ostream* os) {
  *os << c.name;
}

// Any width other than 1 or 2 is read as 4 bytes; write_field treats widths the same way, so the
// two always pair up.
uint32_t read_field(const Bytes& b, const Field& f, ByteOrder order) {
  return f.width == 1   ? b[f.at]
         : f.width == 2 ? read_u16(b, f.at, order)
                        : read_u32(b, f.at, order);
}

void write_field(Bytes& b, const Field& f, uint32_t v, ByteOrder order) {
  if (f.width == 1) {
    b[f.at] = static_cast<uint8_t>(v);
  } else if (f.width == 2) {
    write_u16(b, f.at, static_cast<uint16_t>(v), order);
  } else {
    write_u32(b, f.at, v, order);
  }
}

class ReadyRewrites : public testing::TestWithParam<std::tuple<RewriteCase, ByteOrder>> {};

TEST_P(ReadyRewrites, ChangeTheirReplyOnlyAndLeaveTheRestAsItWas) {
  const auto& [c, order] = GetParam();
  Conversation talk({{c.rewrite()}, std::nullopt}, order);
  talk.start();
  if (!c.extension.empty())
    talk.learn(c.extension, c.major);

  uint16_t sequence = 0;
  // Sends one request, answers it with a reply holding the before values and returns what the
  // client receives. Clearing to_client first means the result is that reply alone. The sequence
  // is kept outside the lambda because the final comparison rebuilds the last reply with it.
  auto answer_to = [&](const Bytes& req) {
    talk.client(req);
    sequence = talk.next_sequence();
    Bytes reply = packet(order, 1, sequence);
    for (const Field& f : c.fields)
      write_field(reply, f, f.before, order);
    talk.to_client.clear();
    talk.server(reply);
    return talk.to_client;
  };

  // The request to be left alone goes first, while the rewrite count is still 0; a wrong match
  // would show both in the fields and in the count.
  Bytes other = answer_to(c.other(order));
  for (const Field& f : c.fields)
    EXPECT_EQ(read_field(other, f, order), f.before) << "a request it was not for, byte " << f.at;
  EXPECT_EQ(talk.stream().rewrites(), 0u);

  Bytes changed = answer_to(c.target(order));
  ASSERT_EQ(changed.size(), 32u);
  for (const Field& f : c.fields)
    EXPECT_EQ(read_field(changed, f, order), f.after) << "byte " << f.at;
  EXPECT_EQ(talk.stream().rewrites(), 1u);
  // Rebuilds the reply from zeros with the after values and compares all 32 bytes, which catches a
  // rewrite that also touches the sequence, the length or a byte not listed in the case.
  Bytes untouched = packet(order, 1, sequence);
  for (const Field& f : c.fields)
    write_field(untouched, f, f.after, order);
  EXPECT_EQ(changed, untouched) << "bytes outside the fields changed";
}

// Captures by value because the returned function is called long after these arguments are gone.
std::function<Bytes(ByteOrder)> ext_request(uint8_t major, uint8_t minor, std::size_t body) {
  return [=](ByteOrder order) { return request(order, major, minor, Bytes(body, 0)); };
}

// Each case runs in both byte orders, ten tests in all. The other request is a near miss: "SHAPEX"
// catches matching by prefix, minor 46 in place of 47 catches matching by opcode alone, and opcode
// 130 in place of 131 catches matching by minor alone. In the auto-repeat case 0x80000005 must
// become 0x80000004, so only the lowest bit is cleared and the rest of the word survives.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadyRewrites,
    testing::Combine(
        testing::Values(
            RewriteCase{"ExtensionAbsent",
                        [] { return extension_absent("SHAPE"); },
                        "",
                        0,
                        [](ByteOrder o) { return query_extension(o, "SHAPE"); },
                        [](ByteOrder o) { return query_extension(o, "SHAPEX"); },
                        {{8, 1, 1, 0}, {9, 1, 129, 0}, {10, 1, 64, 0}, {11, 1, 128, 0}}},
            RewriteCase{"XkbUseExtensionUnsupported",
                        xkb_use_extension_unsupported,
                        "XKEYBOARD",
                        135,
                        ext_request(135, 0, 4),
                        ext_request(135, 1, 4),
                        {{1, 1, 1, 0}, {8, 2, 1, 1}, {10, 2, 0, 0}}},
            RewriteCase{"XkbDetectableAutoRepeatRefused",
                        xkb_detectable_auto_repeat_refused,
                        "XKEYBOARD",
                        135,
                        ext_request(135, 21, 24),
                        ext_request(135, 0, 4),
                        {{8, 4, 0x7, 0x7}, {12, 4, 0x80000005, 0x80000004}, {16, 4, 1, 1}}},
            RewriteCase{"XiQueryVersion20",
                        [] { return xi_query_version_answers(2, 0); },
                        "XInputExtension",
                        131,
                        ext_request(131, 47, 4),
                        ext_request(131, 46, 4),
                        {{8, 2, 2, 2}, {10, 2, 4, 0}}},
            RewriteCase{"XiQueryVersion30",
                        [] { return xi_query_version_answers(3, 0); },
                        "XInputExtension",
                        131,
                        ext_request(131, 47, 4),
                        ext_request(130, 47, 4),
                        {{8, 2, 2, 3}, {10, 2, 4, 0}}}),
        testing::Values(LE, BE)),
    [](const auto& p) {
      return std::get<0>(p.param).name + (std::get<1>(p.param) == LE ? "Little" : "Big");
    });

// The learned QueryExtension is request 1, the version query 2 and the focus request 3. An error
// answers 2, so the wait for its reply is over; the reply to 3 is filled in to look like version
// 2.1 and must still pass unchanged. A second version query, request 4, is then rewritten as
// usual, which shows that the error ended one wait and not the rule.
TEST(ProxyStreamReplies, AnErrorEndsTheWaitAndLaterRepliesAreLeftAlone) {
  Conversation talk({{xi_query_version_answers(2, 0)}, std::nullopt});
  talk.start();
  talk.learn("XInputExtension", 131);
  Bytes xi = request(LE, 131, 47, Bytes(4, 0));
  talk.client(concat({xi, request(LE, 43, 0)}));
  uint16_t failed = talk.next_sequence();
  uint16_t focus = talk.next_sequence();
  Bytes reply = packet(LE, 1, focus);
  write_u16(reply, 8, 2, LE);
  write_u16(reply, 10, 1, LE);
  talk.server(concat({packet(LE, 0, failed), reply}));
  EXPECT_EQ(Bytes(talk.to_client.end() - 32, talk.to_client.end()), reply);
  EXPECT_EQ(talk.stream().rewrites(), 0u);

  talk.client(xi);
  reply = packet(LE, 1, talk.next_sequence());
  write_u16(reply, 8, 2, LE);
  write_u16(reply, 10, 1, LE);
  talk.server(reply);
  // The last packet starts 32 bytes from the end, so 22 from the end is its byte 10, the minor
  // version: 2.1 has become 2.0.
  EXPECT_EQ(read_u16(talk.to_client, talk.to_client.size() - 22, LE), 0u);
  EXPECT_EQ(talk.stream().rewrites(), 1u);
}

TEST(ProxyStreamReplies, EveryReplyOfARequestIsRewrittenUntilALaterAnswerComes) {
  int edits = 0;
  // Numbers its calls in byte 1 of each reply it is given, so the output shows which replies were
  // rewritten and in what order.
  auto count = [&](std::span<const uint8_t>, std::span<uint8_t> r, ByteOrder) {
    r[1] = static_cast<uint8_t>(++edits);
  };
  Conversation talk({{rewrite_reply(RequestKind::core(50), count)}, std::nullopt});
  talk.start();
  talk.client(concat({request(LE, 50, 0, Bytes(4, 0)), request(LE, 43, 0)}));
  // ListFontsWithInfo answers with several replies of its own number.
  talk.server(concat({packet(LE, 1, 1), packet(LE, 1, 1), packet(LE, 1, 2), packet(LE, 1, 1)}));
  ASSERT_EQ(talk.to_client.size(), 8u + 8 + 4 * 32);
  EXPECT_EQ(talk.to_client[16 + 1], 1);
  EXPECT_EQ(talk.to_client[16 + 32 + 1], 2);
  EXPECT_EQ(talk.to_client[16 + 64 + 1], 0);
  EXPECT_EQ(talk.to_client[16 + 96 + 1], 0) << "an impossible late reply matched";
}

TEST(ProxyStreamReplies, MatchesAfterTheSixteenBitNumbersWrap) {
  Conversation talk({{xkb_use_extension_unsupported()}, std::nullopt});
  talk.start();
  talk.learn("XKEYBOARD", 135);  // request 1: its wire number is the one the target gets below
  Bytes noops;
  // After the QueryExtension these 65,535 NoOperation requests take numbers 2 to 0x10000, so the
  // target becomes 0x10001 and its wire number is 1 again.
  for (int i = 0; i < 0xffff; ++i) {
    Bytes noop = request(LE, 127, 0);
    noops.insert(noops.end(), noop.begin(), noop.end());
  }
  talk.client(noops);
  // Brings the test's own counter along with the requests just sent: 1 plus 0xffff wraps to 0, so
  // the next number is 1.
  talk.skip_sequences(0xffff);
  talk.client(request(LE, 135, 0, Bytes(4, 0)));
  uint16_t wire = talk.next_sequence();
  ASSERT_EQ(wire, 1);
  Bytes reply = packet(LE, 1, wire);
  reply[1] = 1;
  talk.to_client.clear();
  talk.server(reply);
  // The supported flag was cleared, so the reply was matched to request 0x10001 and not to the
  // long-answered request 1 with the same wire number.
  EXPECT_EQ(talk.to_client[1], 0);
  auto requests = talk.stream().take_requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back(),
            (RequestRecord{1, 0x10001, 135, 0, "XKEYBOARD", request(LE, 135, 0, Bytes(4, 0))}));
}

struct CutCase {
  std::string name;
  ConnectionCut cut;
  std::vector<Bytes> requests;  // sent one by one after the setup and a learned XKEYBOARD
  // Equal to the number of requests when the rule never fires; the test tells the two outcomes
  // apart by that comparison alone.
  std::size_t forwarded;        // how many of them reach the server (no cut: all)
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class Cuts : public testing::TestWithParam<std::tuple<CutCase, bool>> {};

const Bytes focus_request = request(LE, 43, 0);
const Bytes intern_request = request(LE, 16, 0, Bytes(8, 'a'));
// Opcode 135 has to be the one the test teaches the stream for XKEYBOARD; with another, the
// extension rules would not recognise this request.
const Bytes xkb_use_request = request(LE, 135, 0, Bytes(4, 0));
const Bytes xkb_flags_request = request(LE, 135, 21, Bytes(24, 0));

TEST_P(Cuts, ForwardEverythingBeforeTheChosenRequestAndNothingAfter) {
  const auto& [c, at_once] = GetParam();
  Conversation talk({{}, c.cut});
  talk.start();
  talk.learn("XKEYBOARD", 135);
  std::size_t before = talk.to_server.size();
  // Starts from what has already gone out, the setup and the QueryExtension, so the comparison
  // below covers the whole stream towards the server.
  Bytes expected(talk.to_server);
  StreamAction action = StreamAction::go_on;
  // The same requests arrive either in one buffer or one at a time. In one buffer the cut falls in
  // the middle of the data, so the stream has to forward the part before it and drop the rest of
  // the same read.
  if (at_once) {
    Bytes all;
    for (const Bytes& r : c.requests)
      all.insert(all.end(), r.begin(), r.end());
    action = talk.client(all);
  } else {
    for (const Bytes& r : c.requests)
      action = talk.client(r);
  }
  for (std::size_t i = 0; i < c.forwarded; ++i)
    expected.insert(expected.end(), c.requests[i].begin(), c.requests[i].end());
  bool cut = c.forwarded < c.requests.size();
  // In place of the chosen request the proxy sends one of its own, whose reply tells it that the
  // server has dealt with all that came before. Until that reply arrives the stream is draining.
  if (cut) {
    Bytes round_trip = request(LE, 43, 0);  // the proxy's own GetInputFocus
    expected.insert(expected.end(), round_trip.begin(), round_trip.end());
  }
  EXPECT_EQ(talk.to_server, expected) << (talk.to_server.size() - before) << " bytes forwarded";
  EXPECT_EQ(action, cut ? StreamAction::draining : StreamAction::go_on);
  if (!cut)
    return;
  // The client is not heard any more; the server's answers before the round trip's reach it.
  EXPECT_EQ(talk.client(focus_request), StreamAction::draining);
  EXPECT_EQ(talk.to_server, expected) << "nothing after the cut";
  // The QueryExtension is 1 and the forwarded requests follow it, so the proxy's own request comes
  // next. With one forwarded request it is 3, and the last number the client knows is 2.
  auto round_trip = static_cast<uint16_t>(1 + c.forwarded + 1);
  auto last = static_cast<uint16_t>(round_trip - 1);
  Bytes answers = concat({packet(LE, 1, last), packet(LE, 12, last)});
  talk.to_client.clear();
  // Everything up to the awaited reply still goes to the client, including an event that already
  // carries the proxy's own number. The reply itself is swallowed and ends the connection, so the
  // event behind it in the same buffer is dropped too.
  EXPECT_EQ(talk.server(concat({answers, packet(LE, 12, round_trip), packet(LE, 1, round_trip),
                                packet(LE, 12, round_trip)})),
            StreamAction::cut);
  EXPECT_EQ(talk.to_client, concat({answers, packet(LE, 12, round_trip)}))
      << "the proxy's own reply, or what came after it, reached the client";
  // The cut is final: input from either side afterwards only repeats the same action.
  EXPECT_EQ(talk.server(packet(LE, 12, round_trip)), StreamAction::cut);
  EXPECT_EQ(talk.client(focus_request), StreamAction::cut);
}

// In ThirdOverall the QueryExtension is 1 and the focus request 2, so the intern request is cut
// with one forwarded. In FirstXkbUse the flags request shares opcode 135 but has minor 21, so it
// passes. SecondXkbFlags counts only its own kind and lets the first flags request through. SHAPE
// is never introduced in KindNeverSent, so no opcode belongs to it and all three requests go
// through.
INSTANTIATE_TEST_SUITE_P(
    Cases, Cuts,
    testing::Combine(
        testing::Values(
            // the QueryExtension of XKEYBOARD was request 1
            CutCase{"ThirdOverall",
                    cut_before_request(3),
                    {focus_request, intern_request, focus_request, intern_request},
                    1},
            CutCase{"SecondFocus",
                    cut_before(RequestKind::core(43), 2),
                    {focus_request, intern_request, intern_request, focus_request, intern_request},
                    3},
            CutCase{"FirstXkbUse",
                    cut_before(RequestKind::of_extension("XKEYBOARD", 0)),
                    {focus_request, xkb_flags_request, xkb_use_request, focus_request},
                    2},
            CutCase{"SecondXkbFlags",
                    cut_before(RequestKind::of_extension("XKEYBOARD", 21), 2),
                    {xkb_use_request, xkb_flags_request, xkb_use_request, xkb_flags_request},
                    3},
            CutCase{"KindNeverSent",
                    cut_before(RequestKind::of_extension("SHAPE", 0)),
                    {focus_request, xkb_use_request, request(LE, 135, 0x40)},
                    3}),
        testing::Bool()),
    [](const auto& p) {
      return std::get<0>(p.param).name + (std::get<1>(p.param) ? "AtOnce" : "OneByOne");
    });

TEST(ProxyStreamFaults, AMalformedStreamStopsTheConnectionWithAReason) {
  struct Case {
    std::string name;
    Bytes from_client;
    Bytes from_server;
    std::string reason;
  };
  Bytes setup = client_setup(LE);
  for (const auto& c : std::vector<Case>{
           {"UnknownByteOrder",
            {'x', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0},
            {},
            "byte-order byte 0x78"},
           {"ServerFirst", {}, server_setup(LE, 1, 0), "spoke before"},
           {"ShortBigRequest", concat({setup, Bytes{1, 0, 0, 0, 1, 0, 0, 0}}), {}, "request 1"},
           {"UnknownSetupStatus", setup, server_setup(LE, 9, 0), "setup status 9"},
       }) {
    ProxyStream stream({}, 1);
    Bytes out;
    StreamAction action = StreamAction::go_on;
    if (!c.from_client.empty())
      action = stream.from_client(c.from_client, out);
    // The server side is fed only if the client side raised no fault, so each case stops at the
    // first one. ServerFirst has no client bytes at all, which is what makes its server setup an
    // error.
    if (action == StreamAction::go_on)
      action = stream.from_server(c.from_server, out);
    EXPECT_EQ(action, StreamAction::fail) << c.name;
    EXPECT_NE(stream.problem().find(c.reason), std::string::npos)
        << c.name << ": " << stream.problem();
    // A failure is permanent: even a well-formed setup gets the same answer afterwards.
    EXPECT_EQ(stream.from_client(setup, out), StreamAction::fail) << c.name;
  }
}

// ---- The proxy between xcb clients and Xvfb ----

xcb_extension_t xkb_extension{"XKEYBOARD", 0};
// Not const, because xcb writes the second member: it turns the 0 into an id on first use and
// looks up the extension's opcode on each connection by it.
xcb_extension_t xinput_extension{"XInputExtension", 0};

// Sends one extension request (the body after the 4-byte header) and returns its reply, or
// nothing on an X error or a broken connection.
std::optional<Bytes> ask(xcb_connection_t* conn, xcb_extension_t* ext, uint8_t minor, Bytes body) {
  // These 4 bytes stay zero; xcb fills in the major opcode, minor opcode and length when it sends.
  // The body must be a multiple of 4 bytes, as the callers' 4 and 24 are, because xcb does not pad
  // it.
  Bytes req(4, 0);
  req.insert(req.end(), body.begin(), body.end());
  // xcb_send_request may use the two entries before the one it is given for its own data, so the
  // array has two spare slots in front and the call passes parts + 2.
  iovec parts[3];
  parts[2].iov_base = req.data();
  parts[2].iov_len = req.size();
  xcb_protocol_request_t protocol{1, ext, minor, 0};
  unsigned int sequence = xcb_send_request(conn, XCB_REQUEST_CHECKED, parts + 2, &protocol);
  // xcb returns 0 when the connection is already broken or the extension is missing; there is then
  // no reply to wait for.
  if (sequence == 0)
    return std::nullopt;
  xcb_generic_error_t* error = nullptr;
  auto* raw = static_cast<uint8_t*>(xcb_wait_for_reply(conn, sequence, &error));
  std::free(error);
  if (!raw)
    return std::nullopt;
  // A reply is 32 bytes plus 4 for each unit in its length field. The product is computed in
  // size_t so that a large length cannot wrap in 32 bits. xcb talks in the machine's own byte
  // order, so reading it as LE assumes a little-endian machine.
  Bytes answer(raw, raw + 32 + 4 * std::size_t{read_u32({raw, 8}, 4, LE)});
  std::free(raw);
  return answer;
}

// False means either that the server denied the extension or that no reply came, so tests that
// need to tell these apart also check the connection.
bool extension_present(xcb_connection_t* conn, const std::string& name) {
  auto r = reply(xcb_query_extension_reply(
      conn, xcb_query_extension(conn, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  return r && r->present;
}

// The 0 asks the server to create the atom if it does not exist, so on a working connection the
// answer is a real atom and XCB_NONE means failure.
xcb_atom_t intern(xcb_connection_t* conn, const std::string& name) {
  auto r = reply(xcb_intern_atom_reply(
      conn, xcb_intern_atom(conn, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr));
  return r ? r->atom : XCB_NONE;
}

// GetInputFocus needs no setup and always has a reply, which makes it a plain test of whether the
// connection still works.
bool focus_answers(xcb_connection_t* conn) {
  return reply(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr)) != nullptr;
}

std::string xkb_use(xcb_connection_t* conn) {
  auto r = ask(conn, &xkb_extension, 0, {1, 0, 0, 0});  // wanted 1.0
  return r ? "supported=" + std::to_string((*r)[1]) : "no reply";
}

bool path_exists(const std::string& path) {
  struct stat st;
  // lstat looks at the directory entry itself, so a dangling symbolic link would count as left
  // behind too.
  return ::lstat(path.c_str(), &st) == 0;
}

class ProxyOnXvfb : public testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so each has its own server and may kill it. A
  // proxy or client declared in the test body is destroyed before this member.
  XvfbServer server;
};

TEST_F(ProxyOnXvfb, RelaysOrdinaryRequestsOfSeveralClientsAndCleansUp) {
  std::string display;
  std::string socket;
  {
    XProxy proxy(server.display());
    display = proxy.display();
    ASSERT_NE(display, server.display());
    // Drops the colon: ":5" gives /tmp/.X11-unix/X5 and the lock file /tmp/.X5-lock.
    socket = "/tmp/.X11-unix/X" + display.substr(1);
    EXPECT_TRUE(path_exists(socket));
    EXPECT_TRUE(path_exists("/tmp/.X" + display.substr(1) + "-lock"));

    TestClient direct(server.display());
    TestClient first(display);
    TestClient second(display);
    EXPECT_TRUE(focus_answers(first.conn()));
    xcb_atom_t atom = intern(first.conn(), "TAPVANE_PROXY_CHECK");
    ASSERT_NE(atom, XCB_NONE);
    // Atoms belong to the whole server, so getting the same number over a direct connection shows
    // that the proxy's clients reached this very Xvfb.
    EXPECT_EQ(intern(direct.conn(), "TAPVANE_PROXY_CHECK"), atom) << "not the real server";
    EXPECT_EQ(intern(second.conn(), "TAPVANE_PROXY_CHECK"), atom);
    auto name = reply(
        xcb_get_atom_name_reply(second.conn(), xcb_get_atom_name(second.conn(), atom), nullptr));
    ASSERT_TRUE(name);
    EXPECT_EQ(std::string(xcb_get_atom_name_name(name.get()),
                          static_cast<std::size_t>(xcb_get_atom_name_name_length(name.get()))),
              "TAPVANE_PROXY_CHECK");
    EXPECT_TRUE(extension_present(first.conn(), "SHAPE"));
    EXPECT_EQ(xcb_connection_has_error(first.conn()), 0);
    EXPECT_EQ(xcb_connection_has_error(second.conn()), 0);

    XProxyReport report = proxy.report();
    // The direct client bypasses the proxy and is not counted; its InternAtom is missing from the
    // records below as well.
    EXPECT_EQ(report.connections, 2u);
    EXPECT_EQ(report.cuts, 0u);
    EXPECT_EQ(report.rewrites, 0u);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    std::vector<RequestRecord> interns;
    for (const auto& r : report.requests)
      if (r.major == 16)
        interns.push_back(r);
    ASSERT_EQ(interns.size(), 2u);
    EXPECT_EQ(interns[0].connection, 1u);
    EXPECT_EQ(interns[0].sequence, 2u);  // after GetInputFocus
    EXPECT_EQ(interns[1].connection, 2u);
    EXPECT_EQ(interns[1].sequence, 1u);
  }
  // The block above has ended, destroying the clients and then the proxy, so its socket and lock
  // file must be gone by now.
  EXPECT_FALSE(path_exists(socket));
  EXPECT_FALSE(path_exists("/tmp/.X" + display.substr(1) + "-lock"));
  // xcb_connect returns an object even when it fails, so the error is read from that object, which
  // still has to be released.
  xcb_connection_t* gone = xcb_connect(display.c_str(), nullptr);
  EXPECT_NE(xcb_connection_has_error(gone), 0) << "something still answers on " << display;
  xcb_disconnect(gone);
}

TEST_F(ProxyOnXvfb, KeepsInStepAcrossABigRequest) {
  XProxy proxy(server.display());
  TestClient client(proxy.display());
  // 400 KB: beyond the core length field, so xcb sends it in the BIG-REQUESTS form.
  std::vector<uint8_t> data(400'000);
  // Multiplying by 7 visits all 256 byte values before repeating, so lost, doubled or shifted
  // bytes show up unless the shift is a multiple of 256.
  for (std::size_t i = 0; i < data.size(); ++i)
    data[i] = static_cast<uint8_t>(i * 7);
  xcb_atom_t property = intern(client.conn(), "TAPVANE_PROXY_BIG");
  xcb_change_property(client.conn(), XCB_PROP_MODE_REPLACE, client.root(), property,
                      XCB_ATOM_STRING, 8, static_cast<uint32_t>(data.size()), data.data());
  // The limit is given in 4-byte units, so 200,000 allows 800,000 bytes and the property comes
  // back in one reply. That reply is itself far longer than one socket read is likely to return.
  auto got = reply(xcb_get_property_reply(
      client.conn(),
      xcb_get_property(client.conn(), 0, client.root(), property, XCB_ATOM_STRING, 0, 200'000),
      nullptr));
  ASSERT_TRUE(got);
  auto length = static_cast<std::size_t>(xcb_get_property_value_length(got.get()));
  ASSERT_EQ(length, data.size());
  auto* value = static_cast<const uint8_t*>(xcb_get_property_value(got.get()));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), value));
  // One more exchange after the long units shows that the proxy still knows where each request and
  // reply begins.
  EXPECT_NE(intern(client.conn(), "TAPVANE_PROXY_AFTER"), XCB_NONE);
  XProxyReport report = proxy.report();
  EXPECT_TRUE(report.problems.empty());
  EXPECT_TRUE(std::any_of(report.requests.begin(), report.requests.end(),
                          [](const RequestRecord& r) { return r.major == 18; }));
}

struct LiveRewriteCase {
  std::string name;
  std::function<ReplyRewrite()> rewrite;
  // Asks the server something and puts the answer into text, so that the same probe can be
  // compared between a direct and a proxied connection.
  std::function<std::string(xcb_connection_t*)> probe;
  std::string through_proxy;
};

void PrintTo(const LiveRewriteCase& c, std::ostream* os) {
  *os << c.name;
}

// Asks for two extensions so that the NoShape case also shows the other one untouched.
std::string shape_and_xkb(xcb_connection_t* conn) {
  return "SHAPE=" + std::to_string(extension_present(conn, "SHAPE")) +
         " XKEYBOARD=" + std::to_string(extension_present(conn, "XKEYBOARD"));
}

std::string xi_version(xcb_connection_t* conn) {
  auto r = ask(conn, &xinput_extension, 47, {2, 0, 1, 0});  // wanted 2.1
  if (!r)
    return "no reply";
  return std::to_string(read_u16(*r, 8, LE)) + "." + std::to_string(read_u16(*r, 10, LE));
}

std::string detectable_auto_repeat(xcb_connection_t* conn) {
  // An XKB server refuses other XKB requests from a client that has not sent UseExtension, so this
  // has to succeed first.
  if (xkb_use(conn) != "supported=1")
    return "no XKB";
  Writer body{LE, {}};
  // Builds the 24-byte PerClientFlags body: 0x0100 stands for the core keyboard, then the flags to
  // change and their values, both 1 for detectable auto-repeat, then three zero words that leave
  // the automatic controls alone. The resulting flags are at byte 12 of the reply.
  body.u16(0x0100).u16(0).u32(1).u32(1).u32(0).u32(0).u32(0);
  auto r = ask(conn, &xkb_extension, 21, body.bytes);
  if (!r)
    return "no reply";
  return "value bit=" + std::to_string(read_u32(*r, 12, LE) & 1);
}

class LiveRewrites : public ProxyOnXvfb, public testing::WithParamInterface<LiveRewriteCase> {};

TEST_P(LiveRewrites, TheClientSeesTheRewrittenReplyAndTheServerIsUntouched) {
  const auto& c = GetParam();
  TestClient direct(server.display());
  std::string real = c.probe(direct.conn());
  // If Xvfb itself gave the rewritten answer, the test would pass without the proxy doing
  // anything, so that stops it here.
  ASSERT_NE(real, c.through_proxy) << "Xvfb already answers so";

  XProxy proxy(server.display(), {{c.rewrite()}, std::nullopt});
  TestClient client(proxy.display());
  EXPECT_EQ(c.probe(client.conn()), c.through_proxy);
  EXPECT_TRUE(focus_answers(client.conn()));
  // Each probe sends the targeted request once, so more than one rewrite would mean that the rule
  // also hit one of the other requests.
  EXPECT_EQ(proxy.report().rewrites, 1u);
  EXPECT_TRUE(proxy.report().problems.empty());
  EXPECT_EQ(c.probe(direct.conn()), real);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LiveRewrites,
    testing::Values(LiveRewriteCase{"NoShape", [] { return extension_absent("SHAPE"); },
                                    shape_and_xkb, "SHAPE=0 XKEYBOARD=1"},
                    LiveRewriteCase{"XInput20", [] { return xi_query_version_answers(2, 0); },
                                    xi_version, "2.0"},
                    LiveRewriteCase{"XInput30", [] { return xi_query_version_answers(3, 0); },
                                    xi_version, "3.0"},
                    LiveRewriteCase{"XkbUnsupported", xkb_use_extension_unsupported, xkb_use,
                                    "supported=0"},
                    LiveRewriteCase{"NoDetectableAutoRepeat", xkb_detectable_auto_repeat_refused,
                                    detectable_auto_repeat, "value bit=0"}),
    [](const auto& p) { return p.param.name; });

struct LiveCutCase {
  std::string name;
  ConnectionCut cut;
  std::size_t fails_at;  // the step of the script that finds the connection gone
  // What xcb reports then. When its own QueryExtension of an extension request finds the
  // connection gone, xcb overwrites the connection error with "extension not supported".
  int error = XCB_CONN_ERROR;
};

void PrintTo(const LiveCutCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveCuts : public ProxyOnXvfb, public testing::WithParamInterface<LiveCutCase> {};

TEST_P(LiveCuts, TheClientsConnectionDiesAtTheChosenRequest) {
  const auto& c = GetParam();
  XProxy proxy(server.display(), {{}, c.cut});
  TestClient client(proxy.display());
  xcb_connection_t* conn = client.conn();
  // Each step is one request and its reply (the XKB step adds xcb's own QueryExtension first).
  std::vector<std::function<bool()>> script{
      [&] { return focus_answers(conn); },
      [&] { return intern(conn, "TAPVANE_PROXY_CUT") != XCB_NONE; },
      [&] { return xkb_use(conn) == "supported=1"; },
      [&] { return focus_answers(conn); },
  };
  for (std::size_t step = 0; step < script.size(); ++step) {
    bool answered = script[step]();
    if (step < c.fails_at) {
      EXPECT_TRUE(answered) << "step " << step;
      EXPECT_EQ(xcb_connection_has_error(conn), 0) << "step " << step;
    } else {
      // A dead connection stays dead, so each step from the chosen one on must fail, and with the
      // same error code as the first.
      EXPECT_FALSE(answered) << "step " << step;
      EXPECT_EQ(xcb_connection_has_error(conn), c.error) << "step " << step;
    }
  }
  XProxyReport report = proxy.report();
  EXPECT_EQ(report.cuts, 1u);
  EXPECT_TRUE(report.problems.empty());
  // The proxy still takes new connections: the rules start over for each.
  TestClient again(proxy.display());
  // The new connection sends a single focus request. Only the rule that cuts at request 1 stops
  // that one again; the rest need more requests or another kind.
  EXPECT_EQ(c.fails_at > 0, focus_answers(again.conn()));
}

// The number after each rule is the script step that fails. XkbUseExtension and XkbsQueryExtension
// both fail at step 2, but the first lets xcb learn the opcode and loses the request after it,
// while the second loses the lookup itself and so reports a different error.
INSTANTIATE_TEST_SUITE_P(
    Cases, LiveCuts,
    testing::Values(LiveCutCase{"FirstRequest", cut_before_request(1), 0},
                    LiveCutCase{"SecondRequest", cut_before_request(2), 1},
                    LiveCutCase{"SecondFocus", cut_before(RequestKind::core(43), 2), 3},
                    LiveCutCase{"XkbUseExtension",
                                cut_before(RequestKind::of_extension("XKEYBOARD", 0)), 2},
                    LiveCutCase{"XkbsQueryExtension", cut_before(RequestKind::core(98)), 2,
                                XCB_CONN_CLOSED_EXT_NOTSUPPORTED}),
    [](const auto& p) { return p.param.name; });

TEST_F(ProxyOnXvfb, RequestsThatCameWithTheCutOneAreCarriedOutAndAnswered) {
  XProxy proxy(server.display(), {{}, cut_before(RequestKind::core(43))});
  TestClient client(proxy.display());
  TestClient direct(server.display());
  // The property's atom comes over the direct connection so that the proxied client sends nothing
  // but the three requests under test.
  xcb_atom_t property = intern(direct.conn(), "TAPVANE_PROXY_BEFORE_CUT");
  // xcb sends the three requests in one write when the first reply is awaited.
  std::string name = "TAPVANE_PROXY_PIPELINED";
  auto atom_cookie =
      xcb_intern_atom(client.conn(), 0, static_cast<uint16_t>(name.size()), name.c_str());
  xcb_change_property(client.conn(), XCB_PROP_MODE_REPLACE, client.root(), property,
                      XCB_ATOM_STRING, 8, 2, "ok");
  auto focus_cookie = xcb_get_input_focus(client.conn());
  auto atom = reply(xcb_intern_atom_reply(client.conn(), atom_cookie, nullptr));
  ASSERT_TRUE(atom) << "the reply to a request before the cut was lost";
  EXPECT_EQ(atom->atom, intern(direct.conn(), name));
  EXPECT_FALSE(reply(xcb_get_input_focus_reply(client.conn(), focus_cookie, nullptr)));
  EXPECT_EQ(xcb_connection_has_error(client.conn()), XCB_CONN_ERROR);
  // The connection was closed only after the server had answered a round trip behind them.
  auto got = reply(xcb_get_property_reply(
      direct.conn(),
      xcb_get_property(direct.conn(), 0, direct.root(), property, XCB_ATOM_STRING, 0, 1), nullptr));
  ASSERT_TRUE(got);
  std::string value(static_cast<const char*>(xcb_get_property_value(got.get())),
                    static_cast<std::size_t>(xcb_get_property_value_length(got.get())));
  EXPECT_EQ(value, "ok");
  XProxyReport report = proxy.report();
  // Neither the cut request nor the GetInputFocus the proxy sent in its place is recorded, which
  // leaves InternAtom (16) and ChangeProperty (18).
  ASSERT_EQ(report.requests.size(), 2u);
  EXPECT_EQ(report.requests[0].major, 16);
  EXPECT_EQ(report.requests[1].major, 18);
  EXPECT_EQ(report.cuts, 1u);
}

TEST_F(ProxyOnXvfb, ClosesTheClientWhenTheServerGoesAway) {
  XProxy proxy(server.display());
  TestClient client(proxy.display());
  // This first answer makes sure the proxy's link to the server is up, so the kill below breaks a
  // working connection and not one still being made.
  ASSERT_TRUE(focus_answers(client.conn()));
  server.kill_now();
  // The wait for a reply has to end with a failure: if the proxy kept the client's socket open,
  // this call would block for good.
  EXPECT_FALSE(focus_answers(client.conn()));
  EXPECT_NE(xcb_connection_has_error(client.conn()), 0);
}

// A client in the other byte order, on a raw socket (xcb always speaks the machine's).
TEST_F(ProxyOnXvfb, SpeaksWithABigEndianClient) {
  XProxy proxy(server.display(), {{extension_absent("SHAPE")}, std::nullopt});
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = "/tmp/.X11-unix/X" + proxy.display().substr(1);
  // The extra byte copies the string's terminator. The path is short enough to fit in sun_path
  // with it.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  // Sends both queries right behind the setup without waiting for the server's answer, so the
  // proxy has to find three units in one read: 12, 16 and 20 bytes.
  Bytes out =
      concat({client_setup(BE), query_extension(BE, "SHAPE"), query_extension(BE, "XKEYBOARD")});
  ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), static_cast<ssize_t>(out.size()));
  // Reads until the setup reply and both replies are in, or the time is up.
  Bytes in;
  auto deadline = Clock::now() + 10s;
  // The setup's length is known only from its own header, so the end is found by framing what has
  // arrived; the 64 bytes are the two 32-byte replies.
  auto complete = [&] {
    ServerSetupFrame setup = frame_server_setup(in, BE);
    return setup.status == FrameStatus::complete && in.size() >= setup.size + 64;
  };
  while (!complete() && Clock::now() < deadline) {
    // Waits at most 100 ms at a time so that the deadline is checked again. The read does not
    // block, so a timeout gives -1 and the loop goes on, while 0 means that the proxy closed the
    // connection.
    pollfd p{fd, POLLIN, 0};
    ::poll(&p, 1, 100);
    uint8_t buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n == 0)
      break;
    if (n > 0)
      in.insert(in.end(), buffer, buffer + n);
  }
  ::close(fd);
  ASSERT_TRUE(complete()) << in.size() << " bytes";
  std::size_t at = frame_server_setup(in, BE).size;
  EXPECT_EQ(in[0], 1) << "setup refused";
  EXPECT_EQ(in[at], 1);
  EXPECT_EQ(read_u16(in, at + 2, BE), 1);
  // Byte 8 of a QueryExtension reply is the present flag. It is 0 for SHAPE because of the rewrite
  // and 1 for XKEYBOARD 32 bytes later, so the rule also holds for a client of the other byte
  // order and hits only its own name.
  EXPECT_EQ(in[at + 8], 0) << "SHAPE still present";
  EXPECT_EQ(in[at + 32], 1);
  EXPECT_EQ(read_u16(in, at + 32 + 2, BE), 2);
  EXPECT_EQ(in[at + 32 + 8], 1) << "XKEYBOARD missing";
  EXPECT_EQ(proxy.report().rewrites, 1u);
}

// Uses no fixture: the constructor has to throw from the display string alone, with no X server
// running for this test.
TEST(XProxyStart, RefusesADisplayThatIsNotLocal) {
  EXPECT_THROW(XProxy("localhost:0"), std::runtime_error);
  EXPECT_THROW(XProxy(":x"), std::runtime_error);
  EXPECT_THROW(XProxy(""), std::runtime_error);
}

}  // namespace
