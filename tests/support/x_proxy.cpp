/*
 * Relays X11 connections between clients and a real X server under a display number of its own,
 * and can log requests, change replies or cut a connection at a chosen request. The frame
 * functions find where a message ends, and ProxyStream applies the rules to one connection's bytes
 * without touching a socket. XProxy owns the sockets and a single thread: run() polls,
 * accept_clients() pairs each client with a new server connection, and serve() passes received
 * bytes through the stream into the other end's output buffer. The links belong to that thread
 * until it is joined, while report_ is shared with callers under mutex_.
 */
#include "x_proxy.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace testing_support {

// ---- Byte order ----

uint16_t read_u16(std::span<const uint8_t> bytes, std::size_t at, ByteOrder order) {
  // No bounds are checked here; the caller makes sure that two bytes exist at this offset. Bytes
  // 34 12 read as 0x1234 in little order and 0x3412 in big order.
  auto b0 = static_cast<uint16_t>(bytes[at]);
  auto b1 = static_cast<uint16_t>(bytes[at + 1]);
  return order == ByteOrder::little ? static_cast<uint16_t>(b0 | b1 << 8)
                                    : static_cast<uint16_t>(b0 << 8 | b1);
}

uint32_t read_u32(std::span<const uint8_t> bytes, std::size_t at, ByteOrder order) {
  // "low" means the half at the lower address, which is the upper half of a big-endian value.
  // Bytes 12 34 56 78 in big order give 0x1234 and 0x5678, joined to 0x12345678.
  uint32_t low = read_u16(bytes, at, order);
  uint32_t high = read_u16(bytes, at + 2, order);
  return order == ByteOrder::little ? (high << 16 | low) : (low << 16 | high);
}

void write_u16(std::span<uint8_t> bytes, std::size_t at, uint16_t value, ByteOrder order) {
  auto low = static_cast<uint8_t>(value & 0xff);
  auto high = static_cast<uint8_t>(value >> 8);
  bytes[at] = order == ByteOrder::little ? low : high;
  bytes[at + 1] = order == ByteOrder::little ? high : low;
}

void write_u32(std::span<uint8_t> bytes, std::size_t at, uint32_t value, ByteOrder order) {
  // Here the halves are named by value, unlike in read_u32; the order then decides which one goes
  // first.
  auto low = static_cast<uint16_t>(value & 0xffff);
  auto high = static_cast<uint16_t>(value >> 16);
  write_u16(bytes, at, order == ByteOrder::little ? low : high, order);
  write_u16(bytes, at + 2, order == ByteOrder::little ? high : low, order);
}

// ---- Framing ----

namespace {

std::size_t padded(std::size_t n) {
  // Rounds up to a multiple of four, the unit X messages are padded to: 5 becomes 8, and 8 stays
  // 8.
  return (n + 3) & ~std::size_t{3};
}

constexpr uint8_t GET_INPUT_FOCUS = 43;
constexpr uint8_t QUERY_EXTENSION = 98;
constexpr uint8_t XGE_EVENT = 35;

}  // namespace

// Finds the end of the client's first message, whose first byte sets the byte order for the whole
// connection. Returning early without a status asks the caller for more bytes.
ClientSetupFrame frame_client_setup(std::span<const uint8_t> bytes) {
  ClientSetupFrame frame;
  if (bytes.empty())
    return frame;
  if (bytes[0] == 'l') {
    frame.order = ByteOrder::little;
  } else if (bytes[0] == 'B') {
    frame.order = ByteOrder::big;
  } else {
    char text[80];
    std::snprintf(text, sizeof text, "byte-order byte 0x%02x is neither 'l' nor 'B'", bytes[0]);
    frame.status = FrameStatus::malformed;
    frame.problem = text;
    return frame;
  }
  if (bytes.size() < 12)
    return frame;
  std::size_t name = read_u16(bytes, 6, frame.order);
  std::size_t data = read_u16(bytes, 8, frame.order);
  // Twelve fixed bytes, then the authorization name and data, each padded on its own. Lengths of
  // 18 and 16 give 12 + 20 + 16 = 48.
  frame.size = 12 + padded(name) + padded(data);
  if (bytes.size() >= frame.size)
    frame.status = FrameStatus::complete;
  return frame;
}

RequestFrame frame_request(std::span<const uint8_t> bytes, ByteOrder order) {
  RequestFrame frame;
  if (bytes.size() < 4)
    return frame;
  frame.major = bytes[0];
  frame.minor = bytes[1];
  // Lengths count four-byte units, header included. 64 bits keep the multiplication below from
  // overflowing when a big request states a length near 2^32.
  uint64_t units = read_u16(bytes, 2, order);
  if (units == 0) {  // BIG-REQUESTS: the real length follows
    if (bytes.size() < 8)
      return frame;
    units = read_u32(bytes, 4, order);
    // The long length includes the header and the length word itself, so 2 is the minimum. A
    // length of 0 would give an empty frame, and from_client() would never move past it.
    if (units < 2) {
      frame.status = FrameStatus::malformed;
      frame.problem =
          "a big request of " + std::to_string(units) + " units, shorter than its own header";
      return frame;
    }
  }
  // Checked before the body has arrived, so an absurd length fails at once instead of making the
  // stream collect bytes for it.
  if (units * 4 > MAX_FRAME_SIZE) {
    frame.status = FrameStatus::malformed;
    frame.problem = "a request of " + std::to_string(units * 4) + " bytes";
    return frame;
  }
  frame.size = static_cast<std::size_t>(units * 4);
  if (bytes.size() >= frame.size)
    frame.status = FrameStatus::complete;
  return frame;
}

ServerSetupFrame frame_server_setup(std::span<const uint8_t> bytes, ByteOrder order) {
  ServerSetupFrame frame;
  if (bytes.size() < 8)
    return frame;
  frame.setup_status = bytes[0];
  if (frame.setup_status > 2) {
    frame.status = FrameStatus::malformed;
    frame.problem = "setup status " + std::to_string(frame.setup_status);
    return frame;
  }
  // The three kinds of setup answer share this header: 8 bytes, with the length of the rest at
  // offset 6 in four-byte units.
  frame.size = 8 + std::size_t{4} * read_u16(bytes, 6, order);
  if (bytes.size() >= frame.size)
    frame.status = FrameStatus::complete;
  return frame;
}

ServerPacketFrame frame_server_packet(std::span<const uint8_t> bytes, ByteOrder order) {
  ServerPacketFrame frame;
  // No packet from the server is shorter than 32 bytes, and errors and ordinary events are exactly
  // that long.
  if (bytes.size() < 32)
    return frame;
  uint8_t type = bytes[0];
  frame.kind = type == 0 ? PacketKind::error : type == 1 ? PacketKind::reply : PacketKind::event;
  // Meaningful for replies and errors. A KeymapNotify event has key data in these bytes, so the
  // sequence must not be relied on for events.
  frame.sequence = read_u16(bytes, 2, order);
  // The length field counts what follows the first 32 bytes: a reply with length 2 takes 40 bytes.
  uint64_t size = 32;
  // As xcb reads them: a generic event is long also when it came through SendEvent.
  if (type == 1 || (type & 0x7f) == XGE_EVENT)
    size += uint64_t{4} * read_u32(bytes, 4, order);
  if (size > MAX_FRAME_SIZE) {
    frame.status = FrameStatus::malformed;
    frame.problem = "a server packet of " + std::to_string(size) + " bytes";
    return frame;
  }
  frame.size = static_cast<std::size_t>(size);
  if (bytes.size() >= frame.size)
    frame.status = FrameStatus::complete;
  return frame;
}

// Recovers the full request number from the 16 bits on the wire, taking it as the latest one not
// beyond requests_sent. With 0x10005 sent, wire 0x0003 gives 0x10003, while 0xfffe first gives
// 0x1fffe, which is too large, and so becomes 0xfffe. The second condition avoids going below zero
// in the first block. It holds as long as an answer lags by fewer than 65536 requests.
uint64_t widen_sequence(uint16_t wire, uint64_t requests_sent) {
  uint64_t full = (requests_sent & ~uint64_t{0xffff}) | wire;
  if (full > requests_sent && full >= 0x10000)
    full -= 0x10000;
  return full;
}

// ---- Ready rewrites ----

ReplyRewrite extension_absent(std::string name) {
  // QueryExtension has the name's length at offset 4 and the name itself from offset 8. The wanted
  // name is captured by value because the filter outlives this call.
  RequestFilter accepts = [name](std::span<const uint8_t> request, ByteOrder order) {
    if (request.size() < 8)
      return false;
    std::size_t length = read_u16(request, 4, order);
    if (8 + length > request.size())
      return false;
    return std::string_view(reinterpret_cast<const char*>(request.data()) + 8, length) == name;
  };
  ReplyEdit edit = [](std::span<const uint8_t>, std::span<uint8_t> reply, ByteOrder) {
    // present, major opcode, first event, first error
    std::fill(reply.begin() + 8, reply.begin() + 12, uint8_t{0});
  };
  return {RequestKind::core(QUERY_EXTENSION), std::move(accepts), std::move(edit)};
}

ReplyRewrite xkb_use_extension_unsupported() {
  return rewrite_reply(RequestKind::of_extension("XKEYBOARD", 0),
                       [](std::span<const uint8_t>, std::span<uint8_t> reply, ByteOrder) {
                         reply[1] = 0;  // supported
                       });
}

ReplyRewrite xkb_detectable_auto_repeat_refused() {
  return rewrite_reply(RequestKind::of_extension("XKEYBOARD", 21),
                       [](std::span<const uint8_t>, std::span<uint8_t> reply, ByteOrder order) {
                         // Clears bit 0 and leaves the other flags as the server reported them: 3
                         // becomes 2.
                         write_u32(reply, 12, read_u32(reply, 12, order) & ~uint32_t{1},
                                   order);  // value
                       });
}

ReplyRewrite xi_query_version_answers(uint16_t major, uint16_t minor) {
  return rewrite_reply(
      RequestKind::of_extension("XInputExtension", 47),
      [major, minor](std::span<const uint8_t>, std::span<uint8_t> reply, ByteOrder order) {
        write_u16(reply, 8, major, order);
        write_u16(reply, 10, minor, order);
      });
}

ReplyRewrite xtest_get_version_fails() {
  // The reply has no extra data, so it is exactly an error's 32 bytes; the sequence number
  // (bytes 2-3) stays.
  return rewrite_reply(
      RequestKind::of_extension("XTEST", 0),
      [](std::span<const uint8_t> request, std::span<uint8_t> reply, ByteOrder order) {
        constexpr uint8_t BAD_IMPLEMENTATION = 17;
        // Clears the fields left over from the reply, so that what is not set below reads as zero
        // in the error.
        std::fill(reply.begin() + 4, reply.end(), uint8_t{0});
        reply[0] = 0;  // an error
        reply[1] = BAD_IMPLEMENTATION;
        write_u16(reply, 8, 0, order);  // minor opcode: GetVersion
        // The server assigns extension opcodes at run time, so the number is taken from the
        // request being answered.
        reply[10] = request[0];         // major opcode: XTEST's
      });
}

ReplyRewrite rewrite_reply(RequestKind kind, ReplyEdit edit) {
  // The empty filter in the middle means that any request of this kind is accepted.
  return {std::move(kind), {}, std::move(edit)};
}

// ---- ProxyStream ----

ProxyStream::ProxyStream(XProxyRules rules, std::size_t connection)
    : rules_(std::move(rules)), connection_(connection) {}

// Ends normal forwarding. The state stays, and later calls to from_client() return it without
// taking bytes; from_server() goes on only while draining.
StreamAction ProxyStream::stop(StreamAction action, std::string problem) {
  state_ = action;
  problem_ = std::move(problem);
  return action;
}

bool ProxyStream::matches(const RequestKind& kind, const RequestFrame& frame) const {
  // A core request is known by its major opcode alone. An extension's major opcode is not fixed,
  // so it is looked up by name, which works once answer() has seen the server's QueryExtension
  // reply.
  if (kind.extension.empty())
    return frame.major == kind.opcode;
  auto known = extension_of_major_.find(frame.major);
  return known != extension_of_major_.end() && known->second == kind.extension &&
         frame.minor == kind.opcode;
}

// Collects bytes until a whole message is there, applies the rules and appends it to to_server. An
// incomplete message stays in from_client_ for the next call, so input may be split anywhere.
StreamAction ProxyStream::from_client(std::span<const uint8_t> bytes,
                                      std::vector<uint8_t>& to_server) {
  if (state_ != StreamAction::go_on)
    return state_;
  from_client_.insert(from_client_.end(), bytes.begin(), bytes.end());
  std::size_t used = 0;
  while (state_ == StreamAction::go_on) {
    std::span<const uint8_t> rest(from_client_.data() + used, from_client_.size() - used);
    if (!client_setup_done_) {
      ClientSetupFrame setup = frame_client_setup(rest);
      if (setup.status == FrameStatus::incomplete)
        break;
      if (setup.status == FrameStatus::malformed) {
        stop(StreamAction::fail, "client setup: " + setup.problem);
        break;
      }
      // Every later read on this connection, in both directions, depends on this order.
      order_ = setup.order;
      to_server.insert(to_server.end(), rest.begin(),
                       rest.begin() + static_cast<ptrdiff_t>(setup.size));
      used += setup.size;
      client_setup_done_ = true;
      continue;
    }
    RequestFrame frame = frame_request(rest, order_);
    if (frame.status == FrameStatus::incomplete)
      break;
    if (frame.status == FrameStatus::malformed) {
      stop(StreamAction::fail,
           "request " + std::to_string(requests_sent_ + 1) + ": " + frame.problem);
      break;
    }
    std::span<const uint8_t> request = rest.first(frame.size);
    // A cut without a kind counts every request; otherwise only matching ones count. With nth = 3,
    // two pass and the third is held back.
    if (const auto& cut = rules_.cut; cut && (!cut->kind || matches(*cut->kind, frame))) {
      if (++cut_count_ == cut->nth) {
        // The proxy's own GetInputFocus takes the place of the withheld request, so it gets the
        // sequence number that request would have had. The withheld request is neither forwarded
        // nor recorded.
        drain_sequence_ = ++requests_sent_;
        // Its reply comes after the answers to all earlier requests, so from_server() can deliver
        // those first and then end the connection. The request is one four-byte unit long, which
        // is the length written next.
        std::vector<uint8_t> drain{GET_INPUT_FOCUS, 0, 0, 0};
        write_u16(drain, 2, 1, order_);
        to_server.insert(to_server.end(), drain.begin(), drain.end());
        stop(StreamAction::draining, "cut before request " + std::to_string(drain_sequence_));
        break;
      }
    }
    // The server numbers requests from 1, starting after the setup message, hence the increment
    // before use.
    uint64_t sequence = ++requests_sent_;
    auto known = extension_of_major_.find(frame.major);
    // The extension name is empty for core requests and for opcodes not yet learned. Just the head
    // is copied, which keeps large requests from filling the log.
    new_requests_.push_back(
        {connection_, sequence, frame.major, frame.minor,
         known == extension_of_major_.end() ? std::string() : known->second,
         std::vector<uint8_t>(request.begin(),
                              request.begin() + static_cast<ptrdiff_t>(std::min(
                                                    request.size(), RECORDED_HEAD_SIZE)))});

    // Kept when the answer matters: either a rewrite applies, or it will tell an extension's
    // opcode. Other requests leave no entry.
    Pending pending{sequence, std::nullopt, {}, {}};
    if (frame.major == QUERY_EXTENSION && request.size() >= 8) {
      std::size_t length = read_u16(request, 4, order_);
      if (8 + length <= request.size()) {
        pending.queried_extension.emplace(reinterpret_cast<const char*>(request.data()) + 8,
                                          length);
      }
    }
    // Several rules may match one request; their indices are stored in rule order, and the edits
    // run in that order.
    for (std::size_t i = 0; i < rules_.rewrites.size(); ++i) {
      const ReplyRewrite& rewrite = rules_.rewrites[i];
      if (matches(rewrite.kind, frame) && (!rewrite.accepts || rewrite.accepts(request, order_))) {
        pending.rewrites.push_back(i);
      }
    }
    if (pending.queried_extension || !pending.rewrites.empty()) {
      // The edit needs the request when the reply comes, long after these bytes have left
      // from_client_.
      pending.request.assign(request.begin(), request.end());
      pending_.push_back(std::move(pending));
    }
    to_server.insert(to_server.end(), request.begin(), request.end());
    used += frame.size;
  }
  // Erased once, after the loop, because the spans used inside it point into this buffer.
  from_client_.erase(from_client_.begin(), from_client_.begin() + static_cast<ptrdiff_t>(used));
  return state_;
}

// Matches a reply or an error to its pending request and applies the rewrites to the packet in
// place. The list is ordered by sequence, so after older entries are dropped the front is either
// the request being answered or a later one.
void ProxyStream::answer(const ServerPacketFrame& frame, std::span<uint8_t> packet) {
  uint64_t sequence = widen_sequence(frame.sequence, requests_sent_);
  // An answer to a request means that every earlier request has had all of its answers.
  auto current = std::find_if(pending_.begin(), pending_.end(),
                              [&](const Pending& p) { return p.sequence >= sequence; });
  pending_.erase(pending_.begin(), current);
  if (pending_.empty() || pending_.front().sequence != sequence)
    return;
  Pending& pending = pending_.front();
  // An error ends its request, and the edits, which expect a reply, are not run on it.
  if (frame.kind == PacketKind::error) {
    pending_.erase(pending_.begin());
    return;
  }
  // A request with several replies stays pending until an answer to a later request comes.
  if (pending.queried_extension && packet[8] != 0) {
    // Byte 8 says whether the extension is present, byte 9 is its major opcode. This must come
    // before the edits: extension_absent() zeroes both, and the stream would lose what the server
    // really said.
    extension_of_major_[packet[9]] = *pending.queried_extension;
  }
  for (std::size_t i : pending.rewrites) {
    // The span has a fixed size, so an edit can change bytes but not the length of the packet.
    rules_.rewrites[i].edit(pending.request, packet, order_);
    ++rewrites_;
  }
}

// The counterpart of from_client(): frames what the server sends, lets answer() edit replies and
// appends the packets to to_client. It also works while draining, so that the client still gets
// the answers it is owed.
StreamAction ProxyStream::from_server(std::span<const uint8_t> bytes,
                                      std::vector<uint8_t>& to_client) {
  if (state_ != StreamAction::go_on && state_ != StreamAction::draining)
    return state_;
  if (bytes.empty())
    return state_;
  // The server speaks second in X, and without the client's first byte the byte order would be
  // unknown.
  if (!client_setup_done_)
    return stop(StreamAction::fail, "the server spoke before the client");
  from_server_.insert(from_server_.end(), bytes.begin(), bytes.end());
  std::size_t used = 0;
  while (state_ == StreamAction::go_on || state_ == StreamAction::draining) {
    std::span<uint8_t> rest(from_server_.data() + used, from_server_.size() - used);
    if (!server_setup_done_) {
      ServerSetupFrame setup = frame_server_setup(rest, order_);
      if (setup.status == FrameStatus::incomplete)
        break;
      if (setup.status == FrameStatus::malformed) {
        stop(StreamAction::fail, "server setup: " + setup.problem);
        break;
      }
      to_client.insert(to_client.end(), rest.begin(),
                       rest.begin() + static_cast<ptrdiff_t>(setup.size));
      used += setup.size;
      server_setup_done_ = true;
      continue;
    }
    ServerPacketFrame frame = frame_server_packet(rest, order_);
    if (frame.status == FrameStatus::incomplete)
      break;
    if (frame.status == FrameStatus::malformed) {
      stop(StreamAction::fail, "server: " + frame.problem);
      break;
    }
    // A writable view into from_server_, so the edits made by answer() are in the bytes copied to
    // the client below.
    std::span<uint8_t> packet = rest.first(frame.size);
    // Answers to earlier requests and events still pass; the drain request's own answer ends the
    // loop and, like anything behind it, is not forwarded.
    if (state_ == StreamAction::draining && frame.kind != PacketKind::event &&
        widen_sequence(frame.sequence, requests_sent_) == drain_sequence_) {
      state_ = StreamAction::cut;  // the client never sees the proxy's own reply
      break;
    }
    if (frame.kind != PacketKind::event)
      answer(frame, packet);
    to_client.insert(to_client.end(), packet.begin(), packet.end());
    used += frame.size;
  }
  from_server_.erase(from_server_.begin(), from_server_.begin() + static_cast<ptrdiff_t>(used));
  return state_;
}

std::vector<RequestRecord> ProxyStream::take_requests() {
  std::vector<RequestRecord> taken;
  // The swap hands over the records and leaves the list empty, so each is reported once.
  taken.swap(new_requests_);
  return taken;
}

// ---- Sockets ----

namespace {

// Above this much unsent data in one direction, the sending side is not read from.
constexpr std::size_t HIGH_WATER = std::size_t{1} << 20;

std::string socket_name(int number) {
  return "/tmp/.X11-unix/X" + std::to_string(number);
}

// The abstract address is the name without a terminating NUL, as X servers and xcb use it.
socklen_t unix_address(sockaddr_un& address, const std::string& name, bool abstract) {
  address = {};
  address.sun_family = AF_UNIX;
  // An abstract name begins with a NUL byte, which the zeroed structure already has at index 0.
  // The name must fit in sun_path, as the short names from socket_name() do.
  std::size_t start = abstract ? 1 : 0;
  std::memcpy(address.sun_path + start, name.data(), name.size());
  // For the 19 characters of "/tmp/.X11-unix/X600" both forms add one byte, the leading NUL or the
  // terminating one. The length must be exact, because every byte counts in an abstract name.
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + start + name.size() +
                                (abstract ? 0 : 1));
}

int listening_socket(const std::string& name, bool abstract) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  sockaddr_un address;
  socklen_t length = unix_address(address, name, abstract);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 16) != 0) {
    // close() may change errno, and the caller should see why bind or listen failed.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Like xcb: the abstract socket first, the file when there is no abstract one.
int connect_to_server(int number) {
  std::string name = socket_name(number);
  for (bool abstract : {true, false}) {
    // The socket is still blocking here, so connect returns with a final result; it is made
    // non-blocking afterwards for the poll loop.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return -1;
    sockaddr_un address;
    socklen_t length = unix_address(address, name, abstract);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      return fd;
    }
    int saved = errno;
    ::close(fd);
    errno = saved;
    // The second address is tried only when nobody listens at the first. Any other error is
    // returned at once, with errno set.
    if (abstract && errno != ENOENT && errno != ECONNREFUSED)
      return -1;
  }
  return -1;
}

// Takes ":12" or ":12.0" and returns 12. A host name before the colon is refused, because the
// proxy connects through local sockets.
int display_number(const std::string& display) {
  std::size_t colon = display.rfind(':');
  std::size_t end = display.find('.', colon == std::string::npos ? 0 : colon);
  std::string digits = colon == std::string::npos
                           ? std::string()
                           : display.substr(colon + 1, end == std::string::npos ? std::string::npos
                                                                                : end - colon - 1);
  // At most five digits, which keeps std::stoi from overflowing.
  if (colon != 0 || digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      digits.size() > 5) {
    throw std::runtime_error("XProxy: not a local display: \"" + display + "\"");
  }
  return std::stoi(digits);
}

// Sends what the socket takes now; false when the peer is gone.
bool send_some(int fd, std::vector<uint8_t>& pending) {
  std::size_t sent = 0;
  bool alive = true;
  while (sent < pending.size()) {
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
    // test program.
    ssize_t n =
        ::send(fd, pending.data() + sent, pending.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // A full socket buffer is no failure: the rest stays in pending until poll reports room.
      alive = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      break;
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<ptrdiff_t>(sent));
  return alive;
}

}  // namespace

// ---- XProxy ----

namespace {

// One end of a relayed connection.
struct Side {
  int fd = -1;
  std::vector<uint8_t> out;   // still to be written to this end
  bool reading = true;        // its end of stream has not come yet
  bool discard = false;       // what it sends is dropped (after a cut)
  bool shut_pending = false;  // nothing more for it: end its stream once `out` is written
  bool shut = false;          // its stream has been ended (or it is gone)
};

}  // namespace

// One client and its server connection. It owns both descriptors and closes them, which is why it
// cannot be copied. The stream gets its own copy of the rules and counts by itself, so a cut at
// the nth request applies to each connection separately.
struct XProxy::Link {
  Link(std::size_t number_, int client_fd, int server_fd, const XProxyRules& rules)
      : number(number_), stream(rules, number_) {
    client.fd = client_fd;
    server.fd = server_fd;
  }
  ~Link() {
    for (Side* side : {&client, &server}) {
      if (side->fd >= 0)
        ::close(side->fd);
    }
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  std::size_t number;
  Side client;
  Side server;
  ProxyStream stream;
  // How much of the stream's running total is already in the report; note_requests() adds the
  // difference.
  std::size_t rewrites_noted = 0;
  // The stream answers "draining" on several calls in a row, but the cut must be counted once.
  bool cut_counted = false;
};

XProxy::XProxy(const std::string& server_display, XProxyRules rules)
    : rules_(std::move(rules)), server_number_(display_number(server_display)) {
  // The destructor does not run when a constructor throws, so the catch block below has to release
  // what was acquired.
  try {
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0)
      throw std::system_error(errno, std::generic_category(), "XProxy: eventfd");

    // The directory X servers put their sockets in; the first server of a machine makes it.
    if (::mkdir("/tmp/.X11-unix", 01777) == 0)
      ::chmod("/tmp/.X11-unix", 01777);

    // The lock file holds our pid, as an X server's does, so that an Xvfb looking for a free
    // display skips this one. It is linked into place whole, never seen half-written.
    char temporary[] = "/tmp/.tapvane-proxy-lock-XXXXXX";
    int lock_fd = ::mkstemp(temporary);
    if (lock_fd < 0)
      throw std::system_error(errno, std::generic_category(), "XProxy: mkstemp");
    char pid_text[16];
    // Ten characters for the pid, padded on the left, and a newline: the 11 bytes checked below.
    std::snprintf(pid_text, sizeof pid_text, "%10d\n", static_cast<int>(::getpid()));
    bool written = ::write(lock_fd, pid_text, 11) == 11;
    ::fchmod(lock_fd, 0444);
    ::close(lock_fd);

    // Starting from the pid spreads test processes that run at the same time: pid 12345 starts at
    // 600 + 345 = 945.
    int first = 600 + static_cast<int>(::getpid() % 400);
    for (int n = first; written && n < first + 2000 && number_ < 0; ++n) {
      std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      // link() fails when the name exists, so creating the lock file and claiming the number are
      // one atomic step.
      if (::link(temporary, lock.c_str()) != 0)
        continue;
      int abstract = listening_socket(socket_name(n), true);
      int path = abstract < 0 ? -1 : listening_socket(socket_name(n), false);
      // Both sockets are needed. If either is taken, the claim is undone and the next number
      // tried.
      if (path < 0) {
        if (abstract >= 0)
          ::close(abstract);
        ::unlink(lock.c_str());
        continue;
      }
      // Stored only after everything has succeeded, so release() removes no file that belongs to
      // another server.
      number_ = n;
      lock_path_ = lock;
      socket_path_ = socket_name(n);
      abstract_fd_ = abstract;
      path_fd_ = path;
    }
    ::unlink(temporary);
    if (number_ < 0)
      throw std::runtime_error("XProxy: no free display number");
    display_ = ":" + std::to_string(number_);
    // Started last, because run() uses the descriptors set above from its first moment.
    thread_ = std::jthread([this] { run(); });
  } catch (...) {
    release();
    throw;
  }
}

XProxy::~XProxy() {
  if (thread_.joinable()) {
    // Writing to the eventfd, which takes an eight-byte integer, wakes the poll in run() and makes
    // it return. The descriptors may be closed only after the join.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    thread_.join();
  }
  links_.clear();
  release();
}

// Can be called in any state: unset descriptors and paths are skipped, and what has been released
// is marked as such.
void XProxy::release() {
  for (int* fd : {&abstract_fd_, &path_fd_, &wake_fd_}) {
    if (*fd >= 0)
      ::close(*fd);
    *fd = -1;
  }
  if (!socket_path_.empty())
    ::unlink(socket_path_.c_str());
  if (!lock_path_.empty())
    ::unlink(lock_path_.c_str());
  socket_path_.clear();
  lock_path_.clear();
}

XProxyReport XProxy::report() const {
  // The caller gets a copy made under the lock, since the proxy thread may add to the report at
  // any time.
  std::lock_guard lock(mutex_);
  return report_;
}

// Searches the log, so requests beyond MAX_LOGGED_REQUESTS are missing here although they are
// counted.
std::vector<RequestRecord> XProxy::requests_of(std::size_t connection) const {
  std::lock_guard lock(mutex_);
  std::vector<RequestRecord> own;
  for (const RequestRecord& r : report_.requests) {
    if (r.connection == connection)
      own.push_back(r);
  }
  return own;
}

void XProxy::note_problem(std::string problem) {
  std::lock_guard lock(mutex_);
  report_.problems.push_back(std::move(problem));
}

void XProxy::note_requests(Link& link) {
  std::vector<RequestRecord> requests = link.stream.take_requests();
  std::size_t rewrites = link.stream.rewrites() - link.rewrites_noted;
  link.rewrites_noted = link.stream.rewrites();
  if (requests.empty() && rewrites == 0)
    return;
  std::lock_guard lock(mutex_);
  report_.rewrites += rewrites;
  // The count covers all forwarded requests, also those the full log below no longer takes.
  report_.requests_forwarded += requests.size();
  for (auto& request : requests) {
    if (report_.requests.size() >= MAX_LOGGED_REQUESTS)
      break;
    report_.requests.push_back(std::move(request));
  }
}

void XProxy::end_link(Link& link) {
  // Each end gets what is left for it and then the end of its stream, never a hang-up with data
  // unread: xcb and the X server both drop what is pending when they see one.
  for (Side* side : {&link.client, &link.server}) {
    // Both ends are still read, with their data thrown away, until each has closed; run() then
    // erases the link.
    side->discard = true;
    side->shut_pending = true;
  }
}

void XProxy::accept_clients(int listen_fd) {
  // Takes every waiting client until accept4 reports that none is left.
  for (;;) {
    int client = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR)
        continue;
      return;  // EAGAIN: nobody else waiting
    }
    int server = connect_to_server(server_number_);
    std::size_t number = 0;
    {
      std::lock_guard lock(mutex_);
      // Numbers start at 1 and are used up even when the server cannot be reached, so the problem
      // noted below has a number to refer to.
      number = ++report_.connections;
    }
    if (server < 0) {
      note_problem("connection " + std::to_string(number) + ": cannot reach :" +
                   std::to_string(server_number_) + ": " + std::strerror(errno));
      ::close(client);
      continue;
    }
    // From here on the link owns both descriptors.
    links_.push_back(std::make_unique<Link>(number, client, server, rules_));
  }
}

// Handles one round for a connection: first reads from each end and passes the bytes through the
// stream, then writes what each end can take. Output produced in the first half can thus leave in
// the same round.
void XProxy::serve(Link& link, short client_events, short server_events) {
  // Shared by all links, which works because its contents are used up before the next recv.
  static thread_local std::vector<uint8_t> buffer(std::size_t{1} << 16);
  for (bool from_client : {true, false}) {
    Side& side = from_client ? link.client : link.server;
    Side& other = from_client ? link.server : link.client;
    short events = from_client ? client_events : server_events;
    // Hang-ups and errors are read as well: recv then returns the remaining data or the end of the
    // stream.
    if (!side.reading || !(events & (POLLIN | POLLHUP | POLLERR)))
      continue;
    ssize_t n = ::recv(side.fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      continue;
    // End of stream or a real error. The other end still gets what is buffered for it before its
    // own stream is ended.
    if (n <= 0) {
      side.reading = false;
      other.shut_pending = true;
      continue;
    }
    // Checked after recv on purpose: the bytes must leave the socket even if nobody wants them.
    if (side.discard)
      continue;
    std::span<const uint8_t> in(buffer.data(), static_cast<std::size_t>(n));
    StreamAction action = from_client ? link.stream.from_client(in, other.out)
                                      : link.stream.from_server(in, other.out);
    note_requests(link);
    if (action == StreamAction::draining && !link.cut_counted) {
      // From now on the client's requests are dropped, while the server's answers keep flowing
      // until the drain reply turns the state into a cut.
      link.cut_counted = true;
      link.client.discard = true;
      std::lock_guard lock(mutex_);
      ++report_.cuts;
    } else if (action == StreamAction::cut) {
      end_link(link);
    } else if (action == StreamAction::fail) {
      note_problem("connection " + std::to_string(link.number) + ": " + link.stream.problem());
      end_link(link);
    }
  }
  for (Side* side : {&link.client, &link.server}) {
    if (side->shut)
      continue;
    if (!send_some(side->fd, side->out)) {
      side->out.clear();  // the end is gone; its own end of stream follows
      side->shut = true;
    } else if (side->out.empty() && side->shut_pending) {
      ::shutdown(side->fd, SHUT_WR);
      // The shutdown covers writing alone, so this end can still be read until it closes too.
      side->shut = true;
    }
  }
}

void XProxy::run() {
  std::vector<pollfd> fds;
  // What one end is polled for: its data while it is open (unless the other end has too much
  // waiting already), room for what waits for it. An end with nothing left is left out, or its
  // hang-up would wake the loop again and again.
  auto wants = [](const Side& side, const Side& other) {
    short events = 0;
    if (side.reading && (side.discard || other.out.size() < HIGH_WATER))
      events |= POLLIN;
    if (!side.shut && !side.out.empty())
      events |= POLLOUT;
    bool polled = side.reading || events != 0;
    // poll ignores a negative descriptor but keeps its slot, so the index arithmetic in the loop
    // below holds.
    return pollfd{polled ? side.fd : -1, events, 0};
  };
  try {
    for (;;) {
      // Slots 0 to 2 are the wake-up and the two listening sockets; each link follows with client
      // and server. Link 2 therefore uses slots 7 and 8.
      fds.clear();
      fds.push_back({wake_fd_, POLLIN, 0});
      fds.push_back({abstract_fd_, POLLIN, 0});
      fds.push_back({path_fd_, POLLIN, 0});
      for (const auto& link : links_) {
        fds.push_back(wants(link->client, link->server));
        fds.push_back(wants(link->server, link->client));
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        throw std::system_error(errno, std::generic_category(), "poll");
      }
      if (fds[0].revents != 0)
        return;
      // Links are served before any is erased or added, while the positions in links_ and fds
      // still agree. New clients are accepted last and polled in the next round.
      std::size_t polled = links_.size();
      for (std::size_t i = 0; i < polled; ++i)
        serve(*links_[i], fds[3 + 2 * i].revents, fds[4 + 2 * i].revents);
      // A connection is over when both ends have ended their streams.
      std::erase_if(
          links_, [](const auto& link) { return !link->client.reading && !link->server.reading; });
      if (fds[1].revents & POLLIN)
        accept_clients(abstract_fd_);
      if (fds[2].revents & POLLIN)
        accept_clients(path_fd_);
    }
  } catch (const std::exception& e) {
    // An exception leaving the thread's function would end the whole program; the test finds it in
    // the report instead.
    note_problem(std::string("proxy thread: ") + e.what());
  }
}

}  // namespace testing_support
