/*
 * Checks SHA-256 against well-known digests, through the one-call helper and through one object
 * fed in pieces and then reset, and checks which strings count as a digest in hex.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::core {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string million(1000000, 'a');
  Sha256 pieces;
  // 4093 is not a multiple of the 64-byte block, so pieces straddle block edges; the last substr
  // is cut to the 1308 bytes left.
  for (std::size_t at = 0; at < million.size(); at += 4093) pieces.update(std::string_view(million).substr(at, 4093));
  EXPECT_EQ(pieces.hex_digest(), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  pieces.reset();
  pieces.update("abc");
  EXPECT_EQ(pieces.hex_digest(), sha256_hex("abc"));
}

TEST(Sha256, HexForm) {
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'a')));
  EXPECT_TRUE(is_sha256_hex(std::string(64, 'F')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(65, 'a')));
  EXPECT_FALSE(is_sha256_hex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace quillon::core
