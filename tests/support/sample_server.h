#pragma once
// The project's sample pack server (tools/pack_server.py) for one test: it serves a pack folder
// over HTTPS on 127.0.0.1 with a CA made at test time, and can be stopped and started again on
// the same port, as a server that restarts or goes away for a while.
//
//   test::sample_server pack(folder, {.file_delay = 0.02});
//   st.settings.pack_list_url = pack.url("/soundpacklist.php");
//   st.settings.ca_bundle = pack.ca_file();
//   pack.stop(); ... pack.start();
#include <cstddef>
#include <string>
#include <vector>

namespace packsync::test {

struct sample_options {
  // Seconds the server waits before sending each file.
  double file_delay = 0;
  // A pack path whose first download breaks off after a third of the file.
  std::string drop_once{};
};

class sample_server {
 public:
  // Starts the server; a failure to start fails the test.
  sample_server(std::string pack_folder, sample_options options = {});
  ~sample_server();
  sample_server(const sample_server&) = delete;
  sample_server& operator=(const sample_server&) = delete;

  // Again on the port it had; waits until it listens.
  void start();
  // Ends it: its listening socket and every connection close.
  void stop();

  std::string url(const std::string& path_and_query) const;
  std::string ca_file() const;
  // How many file requests it has answered or begun since it was first started.
  std::size_t files_asked() const;
  // Those requests as its log has them, one JSON object a line: {"file": ..., "range": ...}.
  std::vector<std::string> requests() const;

 private:
  std::string folder_;
  std::string pack_;
  sample_options options_;
  int port_ = 0;
  int pid_ = 0;
};

}  // namespace packsync::test
