#pragma once
// The texts that name the operating system: the page's edition line and
// engine label, the inference server's program name in the page's messages,
// where the saved settings go, the install's extracting message, the system
// the agent's model is told it runs on, and the download user agent's system.
// One table per platform (platform_texts_posix.cpp, platform_texts_win.cpp).

#include <string_view>

namespace quillon::platform {

struct PlatformTexts {
  std::string_view edition_line;          // the rail's line under the brand
  std::string_view engine_label;          // the label of the models panel's engine bar
  std::string_view starting_server;       // the engine line while a load has no message yet
  std::string_view starting_server_cold;  // the engine line when a catalog load is clicked
  // The message after a save; "{data_dir}" stands for the data folder.
  std::string_view settings_saved;
  std::string_view extracting_message;    // the engine install while it unpacks
  std::string_view system_name;           // "Linux": in the agent's prompt and the user agent
};

// This platform's texts. Thread-safe; they live as long as the program.
const PlatformTexts& platform_texts();

}  // namespace quillon::platform
