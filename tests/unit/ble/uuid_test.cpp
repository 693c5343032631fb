/*
 * Checks that UUID text is parsed and written back, that malformed text is refused, and that the
 * link's three constants keep their fixed values.
 */
#include "core/ble/uuid.hpp"

#include <gtest/gtest.h>

#include "core/ble/companion_ble_client.hpp"

namespace tavolet::ble {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesLowerCase) {
  auto upper = Uuid::parse("3F8C2D50-0060-4B6E-A000-7D04C5E8B913");
  ASSERT_TRUE(upper);
  EXPECT_EQ(upper->to_string(), "3f8c2d50-0060-4b6e-a000-7d04c5e8b913");
  EXPECT_EQ(*upper, RESPONSE_CHAR_UUID);
  // Bytes keep the order of the text: the first pair of digits is byte 0, the last is byte 15.
  EXPECT_EQ(upper->bytes()[0], 0x3f);
  EXPECT_EQ(upper->bytes()[15], 0x13);
}

TEST(Uuid, RefusesMalformedText) {
  // In turn: empty, a digit short, a digit long, a wrong separator, a non-hex digit, and braces.
  for (const char* text : {"", "3f8c2d50-0060-4b6e-a000-7d04c5e8b91", "3f8c2d50-0060-4b6e-a000-7d04c5e8b9133",
                           "3f8c2d50x0060-4b6e-a000-7d04c5e8b913", "3f8c2d50-0060-4b6e-a000-7d04c5e8b9g3",
                           "{3f8c2d50-0060-4b6e-a000-7d04c5e8b91}"})
    EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, LinkConstantsDifferOnlyInTheSecondGroup) {
  EXPECT_EQ(SERVICE_UUID.to_string(), "3f8c2d50-0001-4b6e-a000-7d04c5e8b913");
  EXPECT_EQ(REQUEST_CHAR_UUID.to_string(), "3f8c2d50-0050-4b6e-a000-7d04c5e8b913");
  EXPECT_EQ(RESPONSE_CHAR_UUID.to_string(), "3f8c2d50-0060-4b6e-a000-7d04c5e8b913");
}

}  // namespace
}  // namespace tavolet::ble
