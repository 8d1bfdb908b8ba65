/*
 * The network port: the only door from the firmware to the network's sockets. On the device
 * this is the offloaded socket layer; the host board implements it on the host's sockets
 * (plim_net_port). Every call is non-blocking, and the one call that waits (sock_port_wait)
 * gives the CPU up while it does.
 *
 * Private to the kit. Results: >= 0 success, SOCK_PORT_AGAIN when the call would block,
 * SOCK_PORT_ERROR otherwise (with sock_port_error_text telling why).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#define SOCK_PORT_AGAIN (-1)
#define SOCK_PORT_ERROR (-2)

/* Readiness bits for sock_port_wait. */
#define SOCK_PORT_IN 1u
#define SOCK_PORT_OUT 2u
#define SOCK_PORT_HUP 4u

/* Most entries one wait looks at. */
#define SOCK_PORT_MAX_WAIT 256u

typedef struct {
    int fd;
    uint8_t want;
    uint8_t got;
} SockPortPoll;

/* Text of the last failure on this host thread. */
const char* sock_port_error_text(void);

/* A listening TCP socket on ip:port (port 0: any); the bound port in *bound_port. */
int sock_port_listen(const uint8_t ip[4], uint16_t port, uint16_t* bound_port);
/* Accepts one pending connection. */
int sock_port_accept(int listen_fd, uint8_t peer_ip[4], uint16_t* peer_port);
/* Starts a TCP connection; SOCK_PORT_AGAIN is never returned: the result shows as writable. */
int sock_port_connect(const uint8_t ip[4], uint16_t port);
/* A UDP socket whose datagrams go to and come only from ip:port; like a started TCP connect, it
 * shows as writable, and sock_port_connect_result tells whether it could be made. Each read
 * takes one datagram, each write sends one. */
int sock_port_udp_connect(const uint8_t ip[4], uint16_t port);
/* A UDP socket bound to ip:port (port 0: any) that takes datagrams from anyone; the bound port
 * in *bound_port. Read with sock_port_recv_from, answer with sock_port_send_to. */
int sock_port_udp_bind(const uint8_t ip[4], uint16_t port, uint16_t* bound_port);
/* One datagram and where it came from: its length, or AGAIN / ERROR. */
long sock_port_recv_from(int fd, void* buffer, size_t size, uint8_t from_ip[4],
                         uint16_t* from_port);
/* Sends one datagram to ip:port: its length, or AGAIN / ERROR. */
long sock_port_send_to(int fd, const uint8_t ip[4], uint16_t port, const void* data, size_t size);
/* 0 when a started connect succeeded, SOCK_PORT_ERROR when it failed. */
int sock_port_connect_result(int fd);
/* A connected pair of stream sockets within the process. */
int sock_port_pair(int fds[2]);
int sock_port_local_addr(int fd, uint8_t ip[4], uint16_t* port);
/* Bytes read, 0 at the peer's end of stream, or AGAIN / ERROR. */
long sock_port_read(int fd, void* buffer, size_t size);
/* Bytes written, or AGAIN / ERROR (never a signal for a closed peer). */
long sock_port_write(int fd, const void* data, size_t size);
/* Ends the sending side (the peer reads the end of stream); reading goes on. */
void sock_port_shutdown_write(int fd);
void sock_port_close(int fd);

/* A wake-up line: any thread (or the timer service) signals, the poll sees it readable. */
int sock_port_signal_open(void);
void sock_port_signal_raise(int fd);
void sock_port_signal_clear(int fd);

/* The sockets of the resolver library: every socket it opens, connects, reads, writes and
 * closes goes through this table (non-blocking; errors as the library expects them). */
struct ares_socket_functions;
const struct ares_socket_functions* sock_port_resolver_sockets(void);

/* Waits up to timeout_ms (host time) until one of the entries is ready, as a host wait: the
 * calling task gives up the CPU meanwhile. Returns the number of ready entries. */
int sock_port_wait(SockPortPoll* entries, size_t count, uint32_t timeout_ms);
