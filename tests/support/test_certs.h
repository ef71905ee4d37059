#pragma once
// Certificates for the test server, made fresh in every test process so that none is checked in
// and none expires.
#include <string>

namespace packsync::test {

struct test_pki {
  std::string ca_pem;           // the CA that signs the server's certificate
  std::string server_cert_pem;  // for 127.0.0.1 and localhost, signed by ca_pem
  std::string server_key_pem;
  std::string other_ca_pem;     // an unrelated CA, with the same subject name as ca_pem
};

test_pki make_test_pki();

}  // namespace packsync::test
