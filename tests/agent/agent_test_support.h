#pragma once
// The agent tests' helpers: a fresh temporary folder and whole-file reads and
// writes, from the shared test header.

#include "support/test_support.h"

namespace quillon::agent::testing {

namespace fs = std::filesystem;

using quillon::test_support::read_file;
using quillon::test_support::TempDir;
using quillon::test_support::write_file;

}  // namespace quillon::agent::testing
