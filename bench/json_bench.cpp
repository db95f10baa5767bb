// JSON writing benchmark: the cost of writing the two documents the program
// writes most, with nothing else in the way (no sockets, no disk):
//  - the state document with 1,000 workspace files, 20 log entries and the
//    six catalog rows;
//  - the chat events of a 2,000-piece answer (every event repeats the whole
//    answer so far, so the escaper sees about 2,000 x 7 KB).
// Each figure is the best of five rounds.
//
//   quillon_json_bench

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "catalog/catalog.h"
#include "server/chat_generation.h"
#include "server/state_document.h"

namespace {

using Clock = std::chrono::steady_clock;

template <typename F>
double best_us(int rounds, F&& run) {
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main() {
  using namespace quillon;
  server::StateSnapshot s;
  s.total_ram_gb = 31.2;
  s.recommended_model_id = "qwen35-4b-q4";
  for (const auto& row : catalog::catalog_models()) s.models.push_back(server::ModelView{row, false, false});
  for (int d = 0; d < 10; ++d) {
    for (int f = 0; f < 100; ++f) {
      s.agent.files.push_back("dir" + std::to_string(d) + (f < 50 ? "/" : "/sub/") + "file" + std::to_string(f) + ".txt");
    }
  }
  for (std::uint32_t k = 1; k <= 20; ++k) {
    s.agent.logs.push_back(agent::AgentLogEntry{k, "read_file", R"({"path":"notes/a.md"})",
                                                "{\"content\":\"line one\\nline two \\u00e9\",\"ok\":true}", true,
                                                12.5 * k});
  }
  s.models_dir = "/home/user/.local/share/QuillonDesktop/models";

  std::size_t bytes = 0;
  const int kDocs = 200;
  const double state_us = best_us(5, [&] {
    for (int i = 0; i < kDocs; ++i) bytes = server::state_snapshot_json(s).size();
  });
  std::printf("state document: %zu bytes, %.1f us per document\n", bytes, state_us / kDocs);

  // About 7 KB at the end: words, a line feed now and then, a few
  // non-ASCII letters and quotation marks.
  std::string answer;
  std::size_t escaped = 0;
  const int kPieces = 2000;
  const double chat_us = best_us(5, [&] {
    answer.clear();
    escaped = 0;
    for (int i = 0; i < kPieces; ++i) {
      answer += i % 40 == 39 ? "\n" : i % 25 == 0 ? " caf\xC3\xA9" : i % 60 == 0 ? " \"q\"" : " word";
      escaped += server::chat_progress_event(answer, false, "", std::nullopt).size();
    }
  });
  std::printf("chat events: %d pieces, %zu bytes written, %.2f us per event (%.0f MB/s)\n", kPieces, escaped,
              chat_us / kPieces, static_cast<double>(escaped) / chat_us);
  return 0;
}
