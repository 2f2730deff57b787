// The POP3 tests talk to servers on loopback, which the library refuses by
// default: every test of these executables runs with an installation whose
// [FETCH] policy allows loopback.
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/testing/scoped_temp_dir.h"

namespace {

class LoopbackPolicy : public ::testing::Environment {
public:
    void SetUp() override {
        dir_.Write("KOVAX.INI", "[FETCH]\nALLOW=127.0.0.0/8, ::1\n");
        ::setenv("KOVAX_CONFIG_DIR", dir_.Path().c_str(), 1);
    }
    void TearDown() override { ::unsetenv("KOVAX_CONFIG_DIR"); }

private:
    kovax::testing::ScopedTempDir dir_;
};

[[maybe_unused]] ::testing::Environment* const kLoopbackPolicy =
    ::testing::AddGlobalTestEnvironment(new LoopbackPolicy);

}  // namespace
