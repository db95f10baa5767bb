/*
 * Holds the Windows wording in one constant table, handed out by reference.
 */
#include "platform/platform_texts.h"

#include "core/version.h"

namespace quillon::platform {

const PlatformTexts& platform_texts() {
  // The space after \xB7 ends the hex escape; a hex digit there would be read into it.
  static constexpr PlatformTexts kTexts{
      "DESKTOP \xC2\xB7 WIN64 \xC2\xB7 v" QUILLON_VERSION,
      "LLAMA.CPP ENGINE (b13171 \xC2\xB7 WIN64)",
      "Starting llama-server.exe...",
      "Starting llama-server.exe (may take up to 30s on cold load)...",
      "Configuration saved to %LOCALAPPDATA%\\QuillonDesktop\\config.json",
      "Extracting llama-server.exe and runtime DLLs...",
      "Windows",
  };
  return kTexts;
}

}  // namespace quillon::platform
