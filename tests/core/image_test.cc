/*
 * Checks that shape_text writes shapes as tuples, with a trailing comma for one dimension.
 */
#include "core/image.h"

#include <gtest/gtest.h>

namespace tavllm {
namespace {

TEST(ShapeText, TupleForm) {
  EXPECT_EQ(shape_text({}), "()");
  EXPECT_EQ(shape_text({5}), "(5,)");
  EXPECT_EQ(shape_text({448, 336}), "(448, 336)");
  EXPECT_EQ(shape_text({448, 336, 3}), "(448, 336, 3)");
}

}  // namespace
}  // namespace tavllm
