#include "boxops/box_ops.h"

#include <gtest/gtest.h>

namespace kovax::boxops {
namespace {

TEST(BoxOpsNames, BuiltinDisplayNames) {
    EXPECT_EQ(DisplayName("trash"), "ゴミ箱");
    EXPECT_EQ(DisplayName("in"), "受信箱");
}

}  // namespace
}  // namespace kovax::boxops
