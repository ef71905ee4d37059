// The proxy bypass list of the Windows settings, as libcurl's no-proxy list.
#include <gtest/gtest.h>

#include <string>

#include "updater/net/curl_setup.h"

namespace packsync {
namespace {

TEST(ProxyBypass, WindowsEntriesBecomeLibcurlsForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"packs.zarnith.example", "packs.zarnith.example"},
      {"*.zarnith.example", ".zarnith.example"},
      {"*.zarnith.example;*.local", ".zarnith.example,.local"},
      {"  a.example ; b.example\t", "a.example,b.example"},
      {"<local>", "localhost,127.0.0.1,::1"},
      {"*", "*"},
      {"10.*", "10.0.0.0/8"},
      {"192.168.*", "192.168.0.0/16"},
      {"192.168.1.*", "192.168.1.0/24"},
      {"172.16.*.*", "172.16.0.0/16"},
      {"10.1.2.3", "10.1.2.3"},
      {"http://proxyless.example", "proxyless.example"},
      {"intranet.example:8080", "intranet.example"},
      // wildcards libcurl cannot say are left out, the rest stays
      {"*zarnith*;a.example", "a.example"},
      {"ex*.com;10.*.1.*;300.*;*.*", ""},
  };
  for (const auto& [windows, curl] : cases) EXPECT_EQ(curl_setup::no_proxy_from_bypass(windows), curl) << windows;
}

}  // namespace
}  // namespace packsync
