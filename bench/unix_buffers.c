/* Preloaded into vde_switch and wirefilter by the delayed-link cases of bench/run: their Unix
 * datagram sockets get 16 MiB buffers. With the system default (some 200 KiB, which a network
 * namespace cannot change) the hub drops packets whenever a TCP window arrives in one burst, and
 * the losses, not the delay, would set the pace of every transfer. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/socket.h>

int socket(int domain, int type, int protocol) {
  static int (*real)(int, int, int);
  if (!real) real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
  int fd = real(domain, type, protocol);
  if (fd >= 0 && domain == AF_UNIX) {
    int size = 16 << 20;
    /* the FORCE variants go past net.core.wmem_max and rmem_max; the lab runs as root */
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  }
  return fd;
}
