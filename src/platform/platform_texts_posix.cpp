/*
 * Holds the Linux wording in one constant table, handed out by reference.
 */
#include "platform/platform_texts.h"

#include "core/version.h"

namespace quillon::platform {

const PlatformTexts& platform_texts() {
  // Values follow the member order of PlatformTexts; two swapped texts would still compile.
  static constexpr PlatformTexts kTexts{
      "DESKTOP \xC2\xB7 LINUX X64 \xC2\xB7 v" QUILLON_VERSION,
      "LLAMA.CPP ENGINE (b13171 \xC2\xB7 LINUX X64)",
      "Starting llama-server...",
      "Starting llama-server (may take up to 30s on cold load)...",
      "Configuration saved to {data_dir}/config.json",
      "Extracting llama-server and runtime libraries...",
      "Linux",
  };
  return kTexts;
}

}  // namespace quillon::platform
