// packsync_check: a game host's deployment checked from outside, as a player's program meets it,
// through the program's own steps: the certificate, the pack list, the signed manifest, every
// file (through a CDN's redirect, if any) against the manifest's size and SHA-256, the error
// receiver, and the release. One line per check, a summary, and exit status 1 when any failed.
// scripts/check-host builds and runs it.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "reporter/pylog.h"
#include "updater/net/https.h"
#include "updater/selfupdate/release.h"
#include "updater/steps/client.h"
#include "updater/steps/compare.h"
#include "updater/steps/packlist.h"
#include "updater/steps/state.h"
#include "updater/steps/update.h"
#include "updater/trust/manifest.h"
#include "updater/trust/sha256.h"

namespace {

using namespace packsync;
namespace stdfs = std::filesystem;

const char* const usage =
    "usage: packsync_check --pack-host https://HOST[:PORT] --key PUBLIC_KEY_LINE [--error-host https://HOST[:PORT]]\n"
    "                      [--ca-file PEM] [--no-report]\n";

// Totals behind the summary and the exit status. They change only in line(), so a check that calls
// skipped() counts neither as done nor as failed.
int failures = 0;
int checks = 0;

// Counts and prints one check's result. The flush puts each line out at once, even into a pipe,
// since the next check may take long.
void line(bool ok, const std::string& what, const std::string& detail) {
  ++checks;
  if (!ok) ++failures;
  std::printf("%-5s %s: %s\n", ok ? "ok" : "FAIL", what.c_str(), detail.c_str());
  std::fflush(stdout);
}

void skipped(const std::string& what, const std::string& detail) {
  std::printf("%-5s %s: %s\n", "--", what.c_str(), detail.c_str());
  std::fflush(stdout);
}

// A GET of a whole body, at most `limit` bytes; the status, or the transfer's error.
struct fetched {
  long status = 0;
  std::string body;
  std::string error;
};
// Turns a thrown transfer error into data: status is assigned only when get() returns, so after an
// exception it stays 0 and error holds the text. Callers that compare status with 200 therefore
// catch a failed transfer too, without looking at error.
fetched fetch(http_client& client, const std::string& url, std::size_t limit) {
  fetched f;
  http_client::handlers h;
  h.on_chunk = [&](std::string_view chunk, std::uint64_t) {
    // A chunk that would pass the limit is refused whole, not cut: with a limit of 8192 and 8000
    // bytes held, a chunk of 200 is turned down and body stays at 8000.
    if (f.body.size() + chunk.size() > limit) return false;
    f.body.append(chunk);
    return true;
  };
  try {
    f.status = client.get(url, h).status;
  } catch (const std::exception& e) {
    f.error = e.what();
  }
  return f;
}

// Owns a randomly named folder below the system's temporary folder for as long as the object
// lives; everything written into it goes when main returns.
class scratch_folder {
 public:
  scratch_folder() {
    std::random_device r;
    path_ = stdfs::temp_directory_path() / ("packsync-check-" + std::to_string(r()) + std::to_string(r()));
    stdfs::create_directories(path_);
  }
  ~scratch_folder() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which in a
    // destructor would end the process.
    stdfs::remove_all(path_, ec);
  }
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// Goes from the release manifest to its signature to the zip, and stops at the first that does not
// hold. A release.json that is absent (404) or could not be fetched is only skipped, so it leaves
// the exit status alone; another status, such as 500, goes on to the judgement below and fails
// there.
void check_release(http_client& client, const settings& s) {
  const fetched manifest = fetch(client, s.release_url, 1u << 16);
  if (!manifest.error.empty() || manifest.status == 404) {
    skipped("release", manifest.error.empty() ? "no release.json (404): players' programs will not update themselves"
                                              : "release.json could not be fetched: " + manifest.error);
    return;
  }
  const fetched signature = fetch(client, s.release_url + ".minisig", 8192);
  release offer;
  // version 0: whatever is published counts as newer, so that it is judged whole
  const auto verdict = judge_release(s.pack_key, "0", manifest.body, signature.body, s.release_url, offer);
  // The offer's version, URL, size and digest are used only past this point, once the verdict is
  // newer. A signature whose transfer threw has status 0 and fails here as well.
  if (manifest.status != 200 || signature.status != 200 || verdict != release_verdict::newer) {
    line(false, "release.json and its signature",
         "release.json answered " + std::to_string(manifest.status) + ", its signature " +
             std::to_string(signature.status) + (verdict == release_verdict::refused
                                                     ? "; not signed with your key, or not a release manifest"
                                                     : ""));
    return;
  }
  line(true, "release.json and its signature", "version " + offer.version + ", signed with your key");
  // The size from the judged offer bounds what is held in memory, here with room for one byte
  // more.
  const fetched zip = fetch(client, offer.zip_url, static_cast<std::size_t>(offer.size) + 1);
  sha256 h;
  h.update(zip.body);
  const auto digest = h.finish();
  if (zip.status != 200 || zip.body.size() != offer.size || digest != offer.sha256) {
    line(false, "the release's zip",
         offer.zip_url + " answered " + std::to_string(zip.status) + " with " + std::to_string(zip.body.size()) +
             " bytes, SHA-256 " + sha256_hex(digest) + "; release.json says " + std::to_string(offer.size) +
             " bytes, " + sha256_hex(offer.sha256) + (zip.error.empty() ? "" : " (" + zip.error + ")"));
    return;
  }
  line(true, "the release's zip", offer.zip_url + ", " + std::to_string(offer.size) + " bytes, its SHA-256 as signed");
}

}  // namespace

int main(int argc, char** argv) {
  std::string pack_host, error_host, key, ca;
  bool report = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the argument after the option and moves i past it, so the loop does not read it as an
    // option itself. With nothing left it prints the usage and exits with 2; the scratch folder
    // does not exist yet at that point, so std::exit leaves nothing behind.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fputs(usage, stderr);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--pack-host") pack_host = value();
    else if (a == "--error-host") error_host = value();
    else if (a == "--key") key = value();
    else if (a == "--ca-file") ca = value();
    else if (a == "--no-report") report = false;
    else {
      std::fputs(usage, stderr);
      return 2;
    }
  }
  while (!pack_host.empty() && pack_host.back() == '/') pack_host.pop_back();
  while (!error_host.empty() && error_host.back() == '/') error_host.pop_back();
  // Comes after the slashes are trimmed, so an error host given as "/" alone also falls back to
  // the pack host.
  if (error_host.empty()) error_host = pack_host;
  if (pack_host.rfind("https://", 0) != 0 || error_host.rfind("https://", 0) != 0 || key.empty()) {
    std::fputs(usage, stderr);
    return 2;
  }

  scratch_folder scratch;
  auto st = std::make_shared<run_state>();
  // A reference into the run_state that run_client and the steps receive, so what is set here is
  // what they see; it has to be filled in before the first of those calls.
  settings& s = st->settings;
  s.pack_list_url = pack_host + "/soundpacklist.php";
  s.error_url = error_host + "/logerrors.php";
  s.release_url = pack_host + "/packsync/release.json";
  s.ca_bundle = ca;
  s.pack_key = key;
  // the check keeps no record of the sequences it saw: a player's PC keeps its own
  s.sequence_store = (scratch.path() / "sequences.txt").string();
  s.version = "0";

  // The certificate and the connection, on their own, so that a failure names them.
  const auto client = run_client(*st);
  // Only reaching the server counts here: an answer with status 404 still passes, because just a
  // thrown error leaves status at 0 with a text. The body is not needed, hence the limit of one
  // byte.
  const fetched list = fetch(*client, s.pack_list_url, 1);
  if (!list.error.empty() && list.status == 0) {
    line(false, "the certificate and the connection",
         pack_host + ": " + list.error + (ca.empty() ? " (checked against this machine's trust store)" : ""));
  } else {
    line(true, "the certificate and the connection",
         pack_host + (ca.empty() ? ", trusted by this machine's store" : ", trusted by " + ca));
  }

  get_files(*st);
  const auto got = st->prg.read();
  // Must be tested before the general failure below: this text means the list itself arrived and
  // the manifest was what failed, so the two get separate results.
  if (got.failed && got.text == manifest_failure) {
    line(true, "the pack list", std::to_string(st->files.size()) + " entries");
    line(false, "the manifest and its signature",
         "missing, not signed with your key, altered, or older than one already seen (asked twice)");
  } else if (got.failed) {
    line(false, "the pack list", s.pack_list_url + " gave no pack list the program takes");
  } else {
    line(true, "the pack list", std::to_string(st->files.size()) + " entries");
    line(st->manifest && st->manifest->is_signed, "the manifest and its signature",
         st->manifest ? "signed with your key" : "none");
  }

  // Without a usable list and manifest there is nothing to compare or fetch, so no line for the
  // files is printed; the checks after this block still run.
  if (!got.failed) {
    // Every file, into an empty folder, as a player's first run fetches them.
    const stdfs::path vipmud = scratch.path() / "VipMud";
    stdfs::create_directories(vipmud);
    st->folder = vipmud.string();
    st->prg.set(0);
    load_local(*st);
    st->prg.set(0);
    update_pack(*st);
    std::vector<std::string> errors;
    for (const auto& l : st->log)
      if (l.rfind("Error!", 0) == 0) errors.push_back(l);
    // Summed from what is on the disk after the update, not from the sizes the manifest gives;
    // folders are left out.
    std::uintmax_t bytes = 0;
    for (const auto& e : stdfs::recursive_directory_iterator(vipmud))
      if (e.is_regular_file()) bytes += e.file_size();
    std::string detail = std::to_string(st->log.size() - errors.size()) + " changes, " + std::to_string(bytes) +
                         " bytes, each file its manifest's size and SHA-256";
    // Replaces the success text with the count and the first ten errors: 23 failures print "23
    // failed:", ten lines and then "...".
    if (!errors.empty()) {
      detail = std::to_string(errors.size()) + " failed:";
      for (std::size_t i = 0; i < errors.size() && i < 10; ++i) detail += "\n        " + errors[i];
      if (errors.size() > 10) detail += "\n        ...";
    }
    line(errors.empty(), "every file", detail);
  }

  if (report) {
    // This really posts a report to the error host, so its text marks it as a test; --no-report
    // avoids it. A status of 0 is shown as a host that could not be reached.
    const long status = send_report(s.error_url, ca,
                                    {"Zarnith Soundpack udpator", "check-host",
                                     "TEST REPORT from scripts/check-host: no player's failure; delete it.", "check-host"});
    line(status == 200, "the error receiver",
         s.error_url + (status == 0 ? " could not be reached" : " answered " + std::to_string(status)) +
             (status == 200 ? " (a test report, marked as one, is in its folder)" : ""));
  } else {
    skipped("the error receiver", "not tried (--no-report)");
  }

  check_release(*client, s);

  std::printf("%d checks, %d failed: %s\n", checks, failures,
              failures == 0 ? "the deployment works as players' programs see it" : "fix the lines marked FAIL");
  // Skipped checks do not matter here: a host without release.json can still end with 0. Wrong
  // usage has its own status, 2.
  return failures == 0 ? 0 : 1;
}
