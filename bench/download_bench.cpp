// Download benchmark: the program in --serve-only mode downloads a catalog
// model (a 2 GiB file) from a loopback fake file host, next to `curl -o` of
// the same file in the same run:
//  - uncapped: best of --runs each, the program against curl (goal >= 1.0x);
//  - every connection capped at --cap-mib MiB/s by the host: one run each
//    (the program fetches the file in parallel parts; goal >= 6x curl);
//  - the program's peak resident memory over its idle memory during those
//    downloads (goal: within 16 MiB);
//  - the program's SHA-256 pass over the downloaded file against `sha256sum`
//    of it (goal: at most 1.1x).
// Loopback only; every wait has a deadline; the program is ended and the
// temporary folder (with every downloaded byte) removed at the end.
//
//   quillon_download_bench --program PATH [--runs 3] [--cap-mib 25] [--size-mib 2048]

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "downloader/sha256.h"
#include "fakes/fake_file_host.h"

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kRepo = "/Corvane/Qwen3.5-4B-Quillon-v3-GGUF/resolve/main/";
struct Row {
  const char* id;
  const char* file;
  std::uint64_t catalog_size;
};
// Served longer than its catalog size, which counts as complete.
constexpr Row kFull{"quillon-v3-q3_k_m", "Qwen3.5-4B-Quillon-v3-Q3_K_M.gguf", 2022202240};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A file of `size` bytes beginning with "GGUF", sparse after it.
void write_sparse(const fs::path& p, std::uint64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << "GGUF";
  fs::resize_file(p, size);
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request to the program; nullopt on a transport failure.
std::optional<std::pair<long, std::string>> http(const std::string& url, const std::string& token,
                                                  const std::optional<std::string>& post_body) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("X-Quillon-Token: " + token).c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  if (post_body) curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
  CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
  if (code != CURLE_OK) return std::nullopt;
  return std::make_pair(status, body);
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
long proc_kib(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::strtol(line.c_str() + field.size() + 1, nullptr, 10);
  }
  return -1;
}

double mib(std::uint64_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

struct Program {
  pid_t pid = -1;
  std::string base;
  std::string token;

  ~Program() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::optional<std::pair<long, std::string>> post(const std::string& path, const std::string& body) const {
    return http(base + path, token, body);
  }
  json download_state() const {
    auto r = http(base + "/api/state", token, std::nullopt);
    if (!r || r->first != 200) return json();
    return json::parse(r->second, nullptr, false)["download"];
  }
};

bool start_program(Program& p, const std::string& exe, const fs::path& root, const std::string& model_host) {
  const fs::path out = root / "stdout.txt";
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::setenv("LOCALAPPDATA", root.c_str(), 1);
    ::setenv("QUILLON_MODEL_HOST", model_host.c_str(), 1);
    std::FILE* f = std::freopen(out.c_str(), "w", stdout);
    (void)f;
    ::execl(exe.c_str(), exe.c_str(), "--serve-only", "--port", "0", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  p.pid = pid;
  const auto deadline = Clock::now() + 30s;
  std::smatch m;
  static const std::regex port_re("\"port\":([0-9]+)");
  while (Clock::now() < deadline) {
    std::string line = read_file(out);
    if (std::regex_search(line, m, port_re)) {
      p.base = "http://127.0.0.1:" + m[1].str();
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  if (p.base.empty()) return false;
  auto page = http(p.base + "/", "", std::nullopt);
  static const std::regex token_re("__QUILLON_TOKEN__ = \"([A-Za-z0-9]{32})\"");
  if (!page || !std::regex_search(page->second, m, token_re)) return false;
  p.token = m[1];
  return true;
}

// Downloads `row` through the program and returns the seconds it took, or
// nullopt when it did not end within the deadline.
std::optional<double> program_download(const Program& p, const Row& row, json& end) {
  const auto t0 = Clock::now();
  auto r = p.post("/api/models/download", json{{"model_id", row.id}}.dump());
  if (!r || r->first != 202) return std::nullopt;
  const auto deadline = t0 + 600s;
  // Wait until this download has begun, then until it has ended.
  while (Clock::now() < deadline) {
    end = p.download_state();
    if (end.is_object() && end["model_id"] == row.id && end["active"] == false) {
      return std::chrono::duration<double>(Clock::now() - t0).count();
    }
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::optional<double> curl_download(const std::string& url, const fs::path& out) {
  const auto t0 = Clock::now();
  const std::string command = "curl -s --noproxy '*' --max-time 600 -o '" + out.string() + "' '" + url + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string exe;
  int runs = 3;
  std::uint64_t cap_mib = 25;
  std::uint64_t size_mib = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i];
    if (key == "--program") exe = argv[i + 1];
    if (key == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (key == "--cap-mib") cap_mib = std::max<std::uint64_t>(1, std::strtoull(argv[i + 1], nullptr, 10));
    if (key == "--size-mib") size_mib = std::max<std::uint64_t>(1940, std::strtoull(argv[i + 1], nullptr, 10));
  }
  if (exe.empty()) {
    std::cerr << "usage: quillon_download_bench --program PATH [--runs 3] [--cap-mib 25] [--size-mib 2048]\n";
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);

  std::random_device rd;
  const fs::path root = fs::temp_directory_path() / ("quillon-download-bench-" + std::to_string(::getpid()) + "-" +
                                                      std::to_string(rd()));
  int status = 0;
  {
    struct Cleanup {
      fs::path root;
      ~Cleanup() {
        std::error_code ec;
        fs::remove_all(root, ec);
      }
    } cleanup{root};
    const fs::path www = root / "www";
    const fs::path models = root / "QuillonDesktop" / "models";
    const std::uint64_t size = size_mib * 1024 * 1024;
    write_sparse(www / (std::string(kRepo).substr(1) + kFull.file), size);
    quillon::fakes::FakeFileHost host;
    host.serve_folder(www);

    Program program;
    if (!start_program(program, exe, root, host.url(""))) {
      std::cerr << "the program did not start\n";
      return 1;
    }
    std::this_thread::sleep_for(500ms);
    (void)program.download_state();
    const long idle = proc_kib(program.pid, "VmRSS");
    const std::string url = host.url(std::string(kRepo) + kFull.file);
    const fs::path kept = root / "kept.gguf";

    // One download each; the program's file is kept aside for the digest
    // pass at the end.
    auto one_pair = [&](bool curl_first, std::optional<double>& c, std::optional<double>& p) {
      json end;
      // Alternate who goes first, so that neither always meets the disk
      // still writing back the other's file.
      if (curl_first) c = curl_download(url, root / "curl.out");
      p = program_download(program, kFull, end);
      if (!curl_first) c = curl_download(url, root / "curl.out");
      fs::remove(root / "curl.out");
      const bool ready = end.is_object() && end["stage_label"] == std::string("Ready: ") + kFull.file &&
                         end["error"].is_null();
      if (!c || !p || !ready) {
        std::cerr << "a download failed: " << end.dump() << "\n";
        return false;
      }
      std::error_code ec;
      fs::rename(models / kFull.file, kept, ec);
      return !ec;
    };

    const double file_mib = mib(size);
    std::printf("file: %.0f MiB (%llu bytes)\n", file_mib, static_cast<unsigned long long>(size));
    std::optional<double> best_curl;
    std::optional<double> best_program;
    for (int run = 0; run < runs && status == 0; ++run) {
      std::optional<double> c;
      std::optional<double> p;
      if (!one_pair(run % 2 == 0, c, p)) {
        status = 1;
        break;
      }
      std::printf("uncapped run %d: curl -o %.2f s, program %.2f s\n", run + 1, *c, *p);
      best_curl = std::min(best_curl.value_or(*c), *c);
      best_program = std::min(best_program.value_or(*p), *p);
    }
    if (best_curl && best_program) {
      std::printf("uncapped, best of %d: curl -o %.0f MiB/s, program %.0f MiB/s, ratio program/curl %.3f "
                  "(goal >= 1.0)\n",
                  runs, file_mib / *best_curl, file_mib / *best_program, *best_curl / *best_program);
    }

    if (status == 0) {
      quillon::fakes::FileOptions capped;
      capped.rate_bytes_per_second = cap_mib * 1024 * 1024;
      host.serve_folder(www, capped);
      std::optional<double> c;
      std::optional<double> p;
      if (one_pair(true, c, p)) {
        std::printf("capped at %llu MiB/s per connection: curl -o %.2f s (%.1f MiB/s), program %.2f s (%.1f MiB/s), "
                    "ratio program/curl %.2f (goal >= 6)\n",
                    static_cast<unsigned long long>(cap_mib), *c, file_mib / *c, *p, file_mib / *p, *c / *p);
      } else {
        status = 1;
      }
    }
    const long peak = proc_kib(program.pid, "VmHWM");
    std::printf("program memory: idle RSS %.1f MiB, peak %.1f MiB during the downloads (+%.1f MiB over idle, "
                "goal <= 16)\n",
                idle / 1024.0, peak / 1024.0, (peak - idle) / 1024.0);

    if (status == 0) {
      // The digest pass over the file the program wrote (on disk, not
      // sparse), each twice with the faster kept, so the page cache serves
      // both alike.
      std::optional<double> ours;
      std::optional<double> theirs;
      std::string our_digest;
      for (int i = 0; i < 2; ++i) {
        auto t0 = Clock::now();
        auto digest = quillon::downloader::sha256_file(kept);
        const double d = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!digest.has_value()) break;
        our_digest = digest.value();
        ours = std::min(ours.value_or(d), d);
        t0 = Clock::now();
        const std::string command = "sha256sum '" + kept.string() + "' > '" + (root / "sum.txt").string() + "'";
        if (std::system(command.c_str()) != 0) break;
        const double e = std::chrono::duration<double>(Clock::now() - t0).count();
        theirs = std::min(theirs.value_or(e), e);
      }
      if (ours && theirs && read_file(root / "sum.txt").rfind(our_digest, 0) == 0) {
        std::printf("SHA-256 of the file: program %.2f s, sha256sum %.2f s, ratio program/sha256sum %.2f "
                    "(goal <= 1.1)\n",
                    *ours, *theirs, *ours / *theirs);
      } else {
        std::cerr << "the digest pass failed\n";
        status = 1;
      }
    }
  }
  curl_global_cleanup();
  return status;
}
