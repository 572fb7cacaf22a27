/*
 * Checks that the path type reported for the root directory is 2.
 */
#include "core/file_api.h"
#include <gtest/gtest.h>
TEST(Smoke, Root) { EXPECT_EQ(Valdrex::File::GetPathType("/"), 2); }
