#include "platform/files.h"

#include <gtest/gtest.h>

#include "support/harness.h"

namespace tallyrn {
namespace {

TEST(FileExists, FilesButNotDirectories) {
  testing::TestContext t;
  testing::WriteBytes(t / ".hidden", "");
  testing::WriteBytes(t / "DATA" / "Shop.Cfg", "x");
  struct Case {
    const char* name;
    bool exists;
  };
  const Case cases[] = {{".hidden", true},       {"DATA\\SHOP.CFG", true}, {"data/shop.cfg", true},
                        {"DATA", false},         {"", false},              {"DATA\\NONE.CFG", false},
                        {"Q:\\SHOP.CFG", false}, {"NOWHERE\\SHOP.CFG", false}};
  for (const Case& c : cases) EXPECT_EQ(FileExists(t.files, c.name, Place::kShopConfig), c.exists) << c.name;
}

}  // namespace
}  // namespace tallyrn
