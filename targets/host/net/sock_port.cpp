// The network port on the host board: the kit's sockets are the host's, every call
// non-blocking, and the one call that waits gives the CPU up as a host wait.

#include <ares.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <kernel/board.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netkit/sock_port.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Each thread keeps its own text, so a failure on one thread never overwrites the message another
// thread is about to read through sock_port_error_text; snprintf cuts anything past 95 characters.
thread_local char error_text[96];

// Turns the current errno into "what: reason" and returns SOCK_PORT_ERROR, so every failing path
// can end in return fail(...); it must run before any call that could change errno. The returned
// pointer is used instead of buf because this form of strerror_r may return a static string
// without filling buf.
int fail(const char* what) {
    char buf[64];
    const char* text = strerror_r(errno, buf, sizeof buf);
    snprintf(error_text, sizeof error_text, "%s: %s", what, text);
    return SOCK_PORT_ERROR;
}

// The four bytes are copied as given, in network order, while the port is converted with htons;
// for example port 8080 (0x1F90) is stored as the bytes 0x1F then 0x90.
sockaddr_in make_addr(const uint8_t ip[4], uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    memcpy(&a.sin_addr.s_addr, ip, 4);
    return a;
}

// Inverse of make_addr: the address bytes come out unchanged and the port goes back to host order.
void read_addr(const sockaddr_in& a, uint8_t ip[4], uint16_t* port) {
    memcpy(ip, &a.sin_addr.s_addr, 4);
    *port = ntohs(a.sin_port);
}

// Clients the host queues on a listener the firmware does not accept from (every connection
// slot of its side is taken): they wait there rather than being turned away.
constexpr int kBacklog = 1024;

// Disables Nagle's algorithm so that small writes are sent at once instead of being held back to
// coalesce; if setsockopt fails, its result is ignored and the socket keeps default buffering.
void tune(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Binds fd (and for a stream socket listens on it); the bound port in *bound_port. The socket
// is closed when that fails.
int bind_to(int fd, const uint8_t ip[4], uint16_t port, uint16_t* bound_port, bool stream) {
    sockaddr_in a = make_addr(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        (stream && listen(fd, kBacklog) != 0)) {
        int r = fail("bind");
        close(fd);
        return r;
    }
    // The name is read back because port 0 asks the host for any free port, and getsockname
    // reports the port that was actually chosen.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *bound_port = ntohs(a.sin_port);
    return fd;
}

}  // namespace

const char* sock_port_error_text(void) {
    return error_text;
}

int sock_port_listen(const uint8_t ip[4], uint16_t port, uint16_t* bound_port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    int one = 1;
    // SO_REUSEADDR lets a restarted process bind the same port while its old connections are still
    // in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    return bind_to(fd, ip, port, bound_port, true);
}

int sock_port_accept(int listen_fd, uint8_t peer_ip[4], uint16_t* peer_port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd =
        accept4(listen_fd, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    // An empty queue is reported as SOCK_PORT_AGAIN rather than as an error, so the caller can
    // wait in sock_port_wait and try again; error_text changes only on real failures.
    if (fd < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? SOCK_PORT_AGAIN : fail("accept");
    tune(fd);
    read_addr(a, peer_ip, peer_port);
    return fd;
}

int sock_port_connect(const uint8_t ip[4], uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    tune(fd);
    sockaddr_in a = make_addr(ip, port);
    // A non-blocking connect normally fails with EINPROGRESS, so that case is still a success. The
    // caller waits for the fd to become writable and then calls sock_port_connect_result to learn
    // the outcome.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        int r = fail("connect");
        close(fd);
        return r;
    }
    return fd;
}

int sock_port_udp_connect(const uint8_t ip[4], uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    sockaddr_in a = make_addr(ip, port);
    // For UDP, connect only fixes the default peer and completes at once, so any failure here
    // closes the socket.
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        int r = fail("connect");
        close(fd);
        return r;
    }
    return fd;
}

int sock_port_udp_bind(const uint8_t ip[4], uint16_t port, uint16_t* bound_port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket");
    // With stream false, bind_to binds only and does not listen.
    return bind_to(fd, ip, port, bound_port, false);
}

long sock_port_recv_from(int fd, void* buffer, size_t size, uint8_t from_ip[4],
                         uint16_t* from_port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&a), &len);
    if (n < 0)
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? SOCK_PORT_AGAIN : fail("recvfrom");
    read_addr(a, from_ip, from_port);
    return n;
}

long sock_port_send_to(int fd, const uint8_t ip[4], uint16_t port, const void* data, size_t size) {
    sockaddr_in a = make_addr(ip, port);
    // MSG_NOSIGNAL stops a broken peer from raising SIGPIPE in the process; the failure comes back
    // as an errno instead.
    ssize_t n = sendto(fd, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? SOCK_PORT_AGAIN : fail("sendto");
    return n;
}

// After a pending connect makes the fd writable, SO_ERROR holds the outcome. A nonzero value is
// copied into errno so that fail formats it like any other error; success returns 0.
int sock_port_connect_result(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return fail("connect");
    if (err != 0) {
        errno = err;
        return fail("connect");
    }
    return 0;
}

int sock_port_pair(int fds[2]) {
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0)
        return fail("socketpair");
    return 0;
}

int sock_port_local_addr(int fd, uint8_t ip[4], uint16_t* port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return fail("getsockname");
    read_addr(a, ip, port);
    return 0;
}

long sock_port_read(int fd, void* buffer, size_t size) {
    ssize_t n = recv(fd, buffer, size, 0);
    // For a stream socket, 0 means the peer closed its side. Unlike accept and recvfrom, this call
    // also folds EINTR into SOCK_PORT_AGAIN.
    if (n >= 0) return long(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SOCK_PORT_AGAIN;
    return fail("recv");
}

long sock_port_write(int fd, const void* data, size_t size) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return long(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return SOCK_PORT_AGAIN;
    return fail("send");
}

void sock_port_shutdown_write(int fd) {
    shutdown(fd, SHUT_WR);
}

// Negative fds are ignored, so callers can close unconditionally.
void sock_port_close(int fd) {
    if (fd >= 0) close(fd);
}

// The eventfd becomes readable for sock_port_wait once raise adds to its counter, and stays
// readable until clear reads the counter back to zero.
int sock_port_signal_open(void) {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return fd < 0 ? fail("eventfd") : fd;
}

void sock_port_signal_raise(int fd) {
    uint64_t one = 1;
    ssize_t r = write(fd, &one, sizeof one);
    (void)r;  // a full counter already means "raised"
}

void sock_port_signal_clear(int fd) {
    uint64_t value;
    // One read returns the whole count and resets it, so several raises are cleared at once. On a
    // counter that is already clear, the non-blocking read fails with EAGAIN, which is ignored.
    ssize_t r = read(fd, &value, sizeof value);
    (void)r;
}

// ---- the resolver library's sockets ----
// Plain host calls that leave errno as they found it: the library reads it (would-block,
// in-progress connect) as from its own socket calls.

namespace {

ares_socket_t resolver_socket(int domain, int type, int protocol, void*) {
    // Whatever type the library asks for, the socket is also made non-blocking and close-on-exec.
    return socket(domain, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int resolver_close(ares_socket_t fd, void*) {
    return close(fd);
}

int resolver_connect(ares_socket_t fd, const sockaddr* addr, ares_socklen_t len, void*) {
    return connect(fd, addr, len);
}

ares_ssize_t resolver_recvfrom(ares_socket_t fd, void* buffer, size_t size, int flags,
                               sockaddr* from, ares_socklen_t* from_len, void*) {
    return recvfrom(fd, buffer, size, flags, from, from_len);
}

ares_ssize_t resolver_sendv(ares_socket_t fd, const iovec* parts, int count, void*) {
    msghdr m{};
    m.msg_iov = const_cast<iovec*>(parts);
    m.msg_iovlen = size_t(count);
    // sendmsg sends all the parts as one message, so a datagram built from several pieces goes out
    // whole.
    return sendmsg(fd, &m, MSG_NOSIGNAL);
}

// The initialiser order must follow the fields of ares_socket_functions: socket, close, connect,
// recvfrom, sendv.
const ares_socket_functions resolver_sockets = {resolver_socket, resolver_close, resolver_connect,
                                                resolver_recvfrom, resolver_sendv};

}  // namespace

const ares_socket_functions* sock_port_resolver_sockets(void) {
    return &resolver_sockets;
}

int sock_port_wait(SockPortPoll* entries, size_t count, uint32_t timeout_ms) {
    pollfd fds[SOCK_PORT_MAX_WAIT];
    // Entries past SOCK_PORT_MAX_WAIT are neither polled nor written, so their got field keeps its
    // old value.
    if (count > SOCK_PORT_MAX_WAIT) count = SOCK_PORT_MAX_WAIT;
    for (size_t i = 0; i < count; i++) {
        fds[i].fd = entries[i].fd;
        fds[i].events = short(((entries[i].want & SOCK_PORT_IN) ? POLLIN : 0) |
                              ((entries[i].want & SOCK_PORT_OUT) ? POLLOUT : 0));
        fds[i].revents = 0;
    }
    // Any timeout above INT_MAX becomes -1, meaning wait without limit (for example UINT32_MAX); 0
    // means only look.
    int timeout = timeout_ms > 0x7FFFFFFFu ? -1 : int(timeout_ms);
    // A look without waiting first: a busy device finds something ready most rounds, and then
    // it keeps the CPU instead of handing it over and queueing for it again.
    int n = poll(fds, nfds_t(count), 0);
    // The thread brackets the blocking poll with kernel_host_wait_begin and kernel_host_wait_end
    // only when nothing is ready and waiting is allowed.
    if (n == 0 && timeout != 0) {
        kernel_host_wait_begin();
        n = poll(fds, nfds_t(count), timeout);
        kernel_host_wait_end();
    }
    if (n < 0) n = 0;  // EINTR: the caller looks again
    for (size_t i = 0; i < count; i++) {
        short r = fds[i].revents;
        entries[i].got =
            uint8_t(((r & POLLIN) ? SOCK_PORT_IN : 0) | ((r & POLLOUT) ? SOCK_PORT_OUT : 0) |
                    ((r & (POLLHUP | POLLERR | POLLNVAL)) ? SOCK_PORT_HUP : 0));
    }
    // Returns the number of fds with events, or 0 on a timeout or interruption.
    return n;
}
