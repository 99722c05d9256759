// A small X11 proxy between a client and the test's Xvfb. It shows the client a server that Xvfb
// cannot be configured to be: it rewrites chosen replies on their way back (an extension
// missing, XKB not supported, no detectable auto-repeat, an older XInput), and it can cut the
// connection at a chosen request, as a server that goes away during start-up would.
//
// The byte streams are cut into protocol units by pure functions (frame_*) and a pure
// per-connection state machine (ProxyStream); XProxy only moves bytes between sockets.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// The byte order a client chose in its connection setup ('l' or 'B'); every multi-byte field
// of both directions is in it.
enum class ByteOrder : uint8_t { little, big };
// Test names show the order in words.
inline void PrintTo(ByteOrder order, std::ostream* os) {
  *os << (order == ByteOrder::little ? "little" : "big");
}

uint16_t read_u16(std::span<const uint8_t> bytes, std::size_t at, ByteOrder order);
uint32_t read_u32(std::span<const uint8_t> bytes, std::size_t at, ByteOrder order);
void write_u16(std::span<uint8_t> bytes, std::size_t at, uint16_t value, ByteOrder order);
void write_u32(std::span<uint8_t> bytes, std::size_t at, uint32_t value, ByteOrder order);

// ---- Framing: what the front of a buffer holds. Pure functions over the bytes so far. ----

enum class FrameStatus : uint8_t { incomplete, complete, malformed };

// A unit larger than this is taken for a broken stream rather than buffered.
inline constexpr std::size_t MAX_FRAME_SIZE = std::size_t{1} << 28;

// The client's connection setup: byte order, protocol version, authorization name and data.
struct ClientSetupFrame {
  FrameStatus status = FrameStatus::incomplete;
  std::size_t size = 0;
  ByteOrder order = ByteOrder::little;
  std::string problem;  // set when malformed
};
ClientSetupFrame frame_client_setup(std::span<const uint8_t> bytes);

// One request: the length field counts 4-byte units and includes the header; a length of 0 is
// the BIG-REQUESTS form, where a 32-bit length follows the header.
struct RequestFrame {
  FrameStatus status = FrameStatus::incomplete;
  std::size_t size = 0;
  uint8_t major = 0;
  uint8_t minor = 0;  // the second byte: an extension's minor opcode
  std::string problem;
};
RequestFrame frame_request(std::span<const uint8_t> bytes, ByteOrder order);

// The server's answer to the connection setup: 8 bytes and the length field's 4-byte units.
struct ServerSetupFrame {
  FrameStatus status = FrameStatus::incomplete;
  std::size_t size = 0;
  uint8_t setup_status = 0;  // 0 failed, 1 success, 2 authenticate
  std::string problem;
};
ServerSetupFrame frame_server_setup(std::span<const uint8_t> bytes, ByteOrder order);

// A unit from the server after the setup: an error or an event is 32 bytes; a reply and a
// generic event (type 35, XGE) are longer by their length field.
enum class PacketKind : uint8_t { error, reply, event };
struct ServerPacketFrame {
  FrameStatus status = FrameStatus::incomplete;
  std::size_t size = 0;
  PacketKind kind = PacketKind::event;
  uint16_t sequence = 0;  // the low 16 bits of the request's number (KeymapNotify has none)
  std::string problem;
};
ServerPacketFrame frame_server_packet(std::span<const uint8_t> bytes, ByteOrder order);

// The full number of the request a reply or error with these 16 bits answers, given how many
// requests have been forwarded (the server answers only requests it has got).
uint64_t widen_sequence(uint16_t wire, uint64_t requests_sent);

// ---- Rules ----

// A kind of request: a core request by its major opcode, or an extension's request by the
// extension's name and its minor opcode (the major opcode is learned from QueryExtension).
struct RequestKind {
  std::string extension;  // empty: a core request
  uint8_t opcode = 0;     // core: the major opcode; extension: the minor opcode

  static RequestKind core(uint8_t major) { return {{}, major}; }
  static RequestKind of_extension(std::string name, uint8_t minor) {
    return {std::move(name), minor};
  }
  bool operator==(const RequestKind&) const = default;
};

// Changes a reply in place (its size stays): the request it answers, the reply, the byte order.
using ReplyEdit =
    std::function<void(std::span<const uint8_t> request, std::span<uint8_t> reply, ByteOrder)>;
// Picks among requests of a kind, e.g. QueryExtension of one name.
using RequestFilter = std::function<bool(std::span<const uint8_t> request, ByteOrder)>;

struct ReplyRewrite {
  RequestKind kind;
  RequestFilter accepts;  // empty: every request of the kind
  ReplyEdit edit;
};

// QueryExtension of this name answers not present.
ReplyRewrite extension_absent(std::string name);
// XkbUseExtension (XKEYBOARD minor 0) answers supported = false.
ReplyRewrite xkb_use_extension_unsupported();
// XkbPerClientFlags (XKEYBOARD minor 21) answers with DetectableAutoRepeat (bit 0) clear in
// its value.
ReplyRewrite xkb_detectable_auto_repeat_refused();
// XIQueryVersion (XInputExtension minor 47) answers this version.
ReplyRewrite xi_query_version_answers(uint16_t major, uint16_t minor);
// XTEST GetVersion (XTEST minor 0) is answered by an X error (BadImplementation) instead of
// its reply: a server that lists the extension but does not serve it.
ReplyRewrite xtest_get_version_fails();
// Any other change, for every reply to requests of the kind.
ReplyRewrite rewrite_reply(RequestKind kind, ReplyEdit edit);

// Ends the connection (both sides) instead of forwarding the nth request (counted from 1) of a
// kind, or the nth request of any kind; that request and everything after it is dropped.
// Everything before it is forwarded and answered first: the proxy sends a GetInputFocus of its
// own and ends both streams when that is answered, so the server has carried out every earlier
// request and the client gets every earlier reply, then the end of its stream (xcb:
// XCB_CONN_ERROR).
struct ConnectionCut {
  std::optional<RequestKind> kind;  // none: requests of every kind count
  std::size_t nth = 1;
};
inline ConnectionCut cut_before(RequestKind kind, std::size_t nth = 1) {
  return {std::move(kind), nth};
}
inline ConnectionCut cut_before_request(std::size_t nth) {
  return {std::nullopt, nth};
}

// Every connection through a proxy gets the same rules; counts are per connection.
struct XProxyRules {
  std::vector<ReplyRewrite> rewrites;
  std::optional<ConnectionCut> cut;
};

// A request as it was forwarded.
struct RequestRecord {
  std::size_t connection = 0;  // 1 for the first connection accepted
  uint64_t sequence = 0;       // the number the server gives it, from 1
  uint8_t major = 0;
  uint8_t minor = 0;
  std::string extension;  // the extension's name when the major opcode is a known one
  // The request's first bytes (all of a short one), in the client's byte order: its fields.
  std::vector<uint8_t> head;

  bool operator==(const RequestRecord&) const = default;
};

// How many bytes of each request a record keeps.
inline constexpr std::size_t RECORDED_HEAD_SIZE = 64;

// ---- One connection's two streams, without I/O ----

// draining: the chosen request has come; the client's bytes are dropped from now on, the
// server's still go through until from_server reports `cut`.
enum class StreamAction : uint8_t { go_on, draining, cut, fail };

class ProxyStream {
 public:
  explicit ProxyStream(XProxyRules rules, std::size_t connection = 1);

  // Takes bytes as they arrive (any split) and appends what is to be forwarded. After `cut` or
  // `fail` nothing more is taken; the connection is to be ended.
  StreamAction from_client(std::span<const uint8_t> bytes, std::vector<uint8_t>& to_server);
  StreamAction from_server(std::span<const uint8_t> bytes, std::vector<uint8_t>& to_client);

  const std::string& problem() const { return problem_; }
  std::size_t rewrites() const { return rewrites_; }
  // The requests forwarded since the last call.
  std::vector<RequestRecord> take_requests();

 private:
  struct Pending {
    uint64_t sequence = 0;
    std::optional<std::string> queried_extension;  // a QueryExtension of this name
    std::vector<std::size_t> rewrites;             // indexes into rules_.rewrites
    std::vector<uint8_t> request;
  };

  StreamAction stop(StreamAction action, std::string problem);
  bool matches(const RequestKind& kind, const RequestFrame& frame) const;
  void answer(const ServerPacketFrame& frame, std::span<uint8_t> packet);

  XProxyRules rules_;
  std::size_t connection_;
  StreamAction state_ = StreamAction::go_on;
  std::string problem_;
  bool client_setup_done_ = false;
  bool server_setup_done_ = false;
  ByteOrder order_ = ByteOrder::little;
  std::vector<uint8_t> from_client_;
  std::vector<uint8_t> from_server_;
  uint64_t requests_sent_ = 0;
  uint64_t drain_sequence_ = 0;  // the proxy's own GetInputFocus before a cut
  std::size_t cut_count_ = 0;
  std::size_t rewrites_ = 0;
  std::map<uint8_t, std::string> extension_of_major_;
  std::vector<Pending> pending_;  // oldest first
  std::vector<RequestRecord> new_requests_;
};

// ---- The proxy ----

struct XProxyReport {
  std::size_t connections = 0;
  std::size_t rewrites = 0;
  std::size_t cuts = 0;
  std::size_t requests_forwarded = 0;
  std::vector<RequestRecord> requests;  // in order, the first MAX_LOGGED_REQUESTS
  std::vector<std::string> problems;    // malformed streams, failed upstream connections
};

inline constexpr std::size_t MAX_LOGGED_REQUESTS = 100'000;

// Listens on a fresh display number of its own (the abstract socket "@/tmp/.X11-unix/X<N>", the
// file /tmp/.X11-unix/X<N> and the lock file /tmp/.X<N>-lock, as an X server does), connects
// each client to the real server's unix socket and relays on a thread of its own. Throws
// std::runtime_error when it cannot start. The destructor stops the thread, closes every
// socket and removes the files it made.
class XProxy {
 public:
  // server_display: ":M" or ":M.S" of a local server.
  explicit XProxy(const std::string& server_display, XProxyRules rules = {});
  ~XProxy();
  XProxy(const XProxy&) = delete;
  XProxy& operator=(const XProxy&) = delete;

  // ":N", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }
  // What has happened so far. The counts are updated before the bytes concerned are sent on,
  // so a client that has seen a rewritten reply or a closed connection finds them counted.
  XProxyReport report() const;
  // The logged requests of one connection (1 is the first accepted), in order.
  std::vector<RequestRecord> requests_of(std::size_t connection) const;

 private:
  struct Link;
  void run();
  void serve(Link& link, short client_events, short server_events);
  void accept_clients(int listen_fd);
  void end_link(Link& link);
  void note_problem(std::string problem);
  void note_requests(Link& link);
  void release();

  XProxyRules rules_;
  int server_number_ = 0;
  int number_ = -1;
  std::string display_;
  std::string socket_path_;
  std::string lock_path_;
  int abstract_fd_ = -1;
  int path_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<std::unique_ptr<Link>> links_;  // the proxy thread's own
  mutable std::mutex mutex_;
  XProxyReport report_;
  std::jthread thread_;
};

}  // namespace testing_support
