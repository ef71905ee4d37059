// A resolver that takes its time, for the tests of Close: preloaded (LD_PRELOAD) into a test
// program, it makes every name lookup of a host under "slow-lookup.test" wait
// PACKSYNC_SLOW_LOOKUP_S seconds (8 unless set), as a lookup does on a network whose name server
// has gone, and then answers 127.0.0.1. Every other lookup is the system's own.
#include <dlfcn.h>
#include <netdb.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using getaddrinfo_fn = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

bool is_slow(const char* node) {
  static const char suffix[] = "slow-lookup.test";
  const size_t n = node ? std::strlen(node) : 0, s = sizeof suffix - 1;
  return n >= s && std::strcmp(node + n - s, suffix) == 0;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  const auto real = reinterpret_cast<getaddrinfo_fn>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (is_slow(node)) {
    const char* wait = std::getenv("PACKSYNC_SLOW_LOOKUP_S");
    timespec t = {wait ? std::atoi(wait) : 8, 0};
    while (nanosleep(&t, &t) != 0) {
    }
    node = "127.0.0.1";
  }
  return real(node, service, hints, res);
}
