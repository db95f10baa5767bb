#pragma once
// A fresh, uniquely named folder under the system's temporary folder,
// removed with everything in it when the object goes.

#include "support/test_support.h"

namespace quillon::testing {

class TempFolder : public test_support::TempDir {
 public:
  TempFolder() : test_support::TempDir("quillon-state-") {}
};

}  // namespace quillon::testing
