// Owner look-up on Linux: NETLINK_SOCK_DIAG by the socket's exact addresses and ports,
// /proc/net/tcp{,6} when netlink is not available. A client may also reach the IPv4
// listener from an IPv6 socket (with the IPv4-mapped address), so an IPv4 connection
// is looked for among IPv6 sockets too.
#if defined(__linux__)
#include "core/http/peer_owner.hpp"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/generic/raw_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavolet::http {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr auto time_limit = std::chrono::seconds(1);

// One end of a TCP connection as the kernel files it: family, 16 address bytes (an
// IPv4 address in the first 4), port.
struct SocketEnd {
  int family = AF_INET;
  std::array<unsigned char, 16> address{};
  uint16_t port = 0;
};

SocketEnd end_of(const tcp::endpoint& endpoint) {
  SocketEnd end;
  end.port = endpoint.port();
  if (endpoint.address().is_v4()) {
    auto bytes = endpoint.address().to_v4().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  } else {
    end.family = AF_INET6;
    auto bytes = endpoint.address().to_v6().to_bytes();
    std::memcpy(end.address.data(), bytes.data(), bytes.size());
  }
  return end;
}

// The same end as an IPv6 socket sees it: ::ffff:a.b.c.d.
SocketEnd mapped(const SocketEnd& v4) {
  SocketEnd end;
  end.family = AF_INET6;
  end.port = v4.port;
  end.address[10] = end.address[11] = 0xff;
  std::memcpy(end.address.data() + 12, v4.address.data(), 4);
  return end;
}

// What a failed look-up means for the next source.
enum class Miss { gone, unavailable };
struct Failure {
  Miss miss;
  std::string reason;
};
using Found = std::variant<PeerOwner, Failure>;

// A closed socket lingering in TIME_WAIT has no owner left: the kernel reports user 0
// and inode 0 for it, which must not pass for root's.
Found owned(unsigned long uid, unsigned long inode) {
  if (inode == 0) return Failure{Miss::gone, "the client's socket is closed"};
  return PeerOwner{static_cast<uid_t>(uid), inode};
}

// ---- netlink ---------------------------------------------------------------------

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

DiagRequest diag_request(const SocketEnd& own, const SocketEnd& other) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = 1;
  request.body.sdiag_family = static_cast<__u8>(own.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(own.port);
  request.body.id.idiag_dport = htons(other.port);
  std::memcpy(request.body.id.idiag_src, own.address.data(), own.address.size());
  std::memcpy(request.body.id.idiag_dst, other.address.data(), other.address.size());
  request.body.id.idiag_cookie[0] = request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return request;
}

Found parse_diag_reply(const unsigned char* data, std::size_t size) {
  auto length = static_cast<unsigned int>(size);
  for (auto* header = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(header, length);
       header = NLMSG_NEXT(header, length)) {
    if (header->nlmsg_type == NLMSG_ERROR) {
      if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
      if (error == 0) continue;
      if (error == ENOENT) return Failure{Miss::gone, "the client's socket is gone"};
      return Failure{Miss::unavailable, std::string("sock_diag: ") + std::strerror(error)};
    }
    if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && header->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* message = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      return owned(message->idiag_uid, message->idiag_inode);
    }
  }
  return Failure{Miss::unavailable, "sock_diag: unexpected reply"};
}

// The process's netlink socket for look-ups, kept open: the kernel answers an exact
// look-up while the request is sent, so its reply is read at once, two system calls
// in all. Threads take turns on it.
struct KernelSocket {
  std::mutex mutex;
  int fd = -1;
  uint32_t sequence = 0;

  Failure drop(std::string_view what, int error) {
    ::close(fd);
    fd = -1;
    return Failure{Miss::unavailable, std::string(what) + ": " + std::strerror(error)};
  }
};

// A netlink socket answers for the network namespace it was made in: a forked child
// (which may move to another namespace) makes its own. The fork handlers keep the
// mutex usable in the child.
KernelSocket& kernel_socket() {
  static KernelSocket instance;
  static const bool fork_handled = [] {
    ::pthread_atfork([] { instance.mutex.lock(); }, [] { instance.mutex.unlock(); },
                     [] {
                       if (instance.fd >= 0) ::close(instance.fd);
                       instance.fd = -1;
                       instance.mutex.unlock();
                     });
    return true;
  }();
  (void)fork_handled;
  return instance;
}

// The kernel's answer, or nothing when it is not there at once (the caller then waits
// for it on a socket of its own).
std::optional<Found> ask_kernel_at_once(const SocketEnd& own, const SocketEnd& other) {
  auto& k = kernel_socket();
  std::lock_guard lock(k.mutex);
  if (k.fd < 0) {
    k.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_SOCK_DIAG);
    if (k.fd < 0) return Failure{Miss::unavailable, std::string("netlink: ") + std::strerror(errno)};
  }
  DiagRequest request = diag_request(own, other);
  request.header.nlmsg_seq = ++k.sequence;
  if (::send(k.fd, &request, sizeof request, 0) != static_cast<ssize_t>(sizeof request))
    return k.drop("netlink", errno);
  alignas(nlmsghdr) unsigned char reply[4096];
  for (;;) {
    ssize_t n = ::recv(k.fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      k.drop("netlink", errno);  // a late answer goes with the socket
      return std::nullopt;
    }
    if (n < 0) return k.drop("netlink", errno);
    // Left over from a request whose answer was late: skipped.
    if (static_cast<std::size_t>(n) < sizeof(nlmsghdr) || reinterpret_cast<nlmsghdr*>(reply)->nlmsg_seq != k.sequence)
      continue;
    return parse_diag_reply(reply, static_cast<std::size_t>(n));
  }
}

// One query on a socket of its own, waiting up to the time limit for the answer.
awaitable<Found> ask_kernel_waiting(const SocketEnd& own, const SocketEnd& other) {
  auto executor = co_await asio::this_coro::executor;
  asio::generic::raw_protocol protocol(AF_NETLINK, NETLINK_SOCK_DIAG);
  asio::generic::raw_protocol::socket netlink(executor);
  boost::system::error_code ec;
  netlink.open(protocol, ec);
  if (ec) co_return Failure{Miss::unavailable, "netlink: " + ec.message()};
  const DiagRequest request = diag_request(own, other);
  netlink.send(asio::buffer(&request, sizeof request), 0, ec);
  if (ec) co_return Failure{Miss::unavailable, "netlink: " + ec.message()};

  // Room for one reply message (held outside the coroutine's frame).
  std::vector<nlmsghdr> reply(8192 / sizeof(nlmsghdr));
  netlink.non_blocking(true, ec);
  std::size_t size = netlink.receive(asio::buffer(reply), 0, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    asio::steady_timer deadline(executor, time_limit);
    auto nothrow = asio::as_tuple(asio::use_awaitable);
    auto first = co_await (netlink.async_receive(asio::buffer(reply), nothrow) || deadline.async_wait(nothrow));
    if (first.index() == 1) co_return Failure{Miss::gone, "the kernel did not answer within a second"};
    std::tie(ec, size) = std::get<0>(first);
  }
  if (ec) co_return Failure{Miss::unavailable, "netlink: " + ec.message()};
  co_return parse_diag_reply(reinterpret_cast<const unsigned char*>(reply.data()), size);
}

// ---- /proc/net/tcp{,6} -----------------------------------------------------------

// An end as the kernel prints it there: each 32-bit word of the address in host
// order, in hexadecimal, then the port.
std::string proc_text(const SocketEnd& end) {
  std::string text;
  std::size_t words = end.family == AF_INET ? 1 : 4;
  char hex[16];
  for (std::size_t i = 0; i < words; ++i) {
    uint32_t word;
    std::memcpy(&word, end.address.data() + 4 * i, sizeof word);
    std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(word));
    text += hex;
  }
  std::snprintf(hex, sizeof hex, ":%04X", static_cast<unsigned>(end.port));
  return text + hex;
}

Found read_proc(const SocketEnd& own, const SocketEnd& other) {
  const char* path = own.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6";
  std::ifstream file(path);
  if (!file) return Failure{Miss::unavailable, std::string("cannot read ") + path};
  const std::string want_local = proc_text(own), want_remote = proc_text(other);
  std::string line;
  std::getline(file, line);  // column titles
  while (std::getline(file, line)) {
    char local[64], remote[64];
    unsigned long uid = 0, inode = 0;
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode
    if (std::sscanf(line.c_str(), "%*s %63s %63s %*s %*s %*s %*s %lu %*s %lu", local, remote, &uid, &inode) != 4)
      continue;
    if (want_local == local && want_remote == remote) return owned(uid, inode);
  }
  if (file.bad()) return Failure{Miss::unavailable, std::string("cannot read ") + path};
  return Failure{Miss::gone, "the client's socket is gone"};
}

// Whether to look again for an IPv4 client among IPv6 sockets (its IPv6-mapped form).
bool ask_mapped(const Found& found, const SocketEnd& own) {
  auto* failure = std::get_if<Failure>(&found);
  return failure && failure->miss == Miss::gone && own.family == AF_INET;
}

awaitable<Found> ask_kernel(const SocketEnd& own, const SocketEnd& other) {
  auto found = ask_kernel_at_once(own, other);
  if (!found) found = co_await ask_kernel_waiting(own, other);
  co_return std::move(*found);
}

}  // namespace

awaitable<OwnerAnswer> owner_of(tcp::endpoint local, tcp::endpoint remote, OwnerSource source) {
  // The client's socket: its own end is the server's remote end.
  const SocketEnd own = end_of(remote), other = end_of(local);
  const SocketEnd own_mapped = mapped(own), other_mapped = mapped(other);
  Found found = Failure{Miss::unavailable, {}};
  if (source == OwnerSource::kernel) {
    found = co_await ask_kernel(own, other);
    if (ask_mapped(found, own)) found = co_await ask_kernel(own_mapped, other_mapped);
  }
  std::string kernel_reason;
  if (auto* failure = std::get_if<Failure>(&found); failure && failure->miss == Miss::unavailable) {
    kernel_reason = failure->reason;
    found = read_proc(own, other);
    if (ask_mapped(found, own)) found = read_proc(own_mapped, other_mapped);
  }
  if (auto* owner = std::get_if<PeerOwner>(&found)) co_return std::optional<PeerOwner>(*owner);
  const auto& failure = std::get<Failure>(found);
  co_return fail(kernel_reason.empty() ? failure.reason : kernel_reason + "; " + failure.reason);
}

}  // namespace tavolet::http
#endif
