#pragma once
// SHA-256 digests (OpenSSL's EVP interface), fed piece by piece.

#include <memory>
#include <string>
#include <string_view>

namespace quillon::core {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::string_view bytes);
  // The digest of everything fed so far as 64 lower-case hex digits. Ends the
  // digest: call reset() before feeding it again.
  std::string hex_digest();
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The digest of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);

// True when `text` is 64 hex digits (either case).
bool is_sha256_hex(std::string_view text);

}  // namespace quillon::core
