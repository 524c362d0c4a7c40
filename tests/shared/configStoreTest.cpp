#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/src/common.h"
#include "shared/src/configStore.h"
#include "shared/src/nameValuePair.h"
#include "tests/support/openDbTest.h"

namespace {

class ConfigStoreTest : public OpenDbTest {};

TEST_F(ConfigStoreTest, ValuesReadAndWrite) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, getConfigInt("no.such.key", 1));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  testing::internal::CaptureStderr();
  EXPECT_EQ(-1, getConfigInt("no.such.key", 0));
  EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find(
                                   "Unable to retrieve config value for 'no.such.key' rc=101"));
  EXPECT_EQ(nullptr, getConfigText("no.such.key", 1));

  EXPECT_EQ(1, setConfigTextValue("web.server_name", "first"));
  EXPECT_EQ(1, setConfigTextValue("web.server_name", "second"));
  EXPECT_EQ("1", fixture.scalar("SELECT COUNT(*) FROM config WHERE key='web.server_name'"));
  OwnedText name(getConfigText("web.server_name", 0));
  EXPECT_STREQ("second", name.get());
  EXPECT_EQ(0, getConfigInt("web.server_name", 0));  // text without a leading number

  EXPECT_EQ(1, setConfigIntValue("cap.floozy", 1));
  EXPECT_EQ(1, getConfigInt("cap.floozy", 1));
  EXPECT_EQ("integer", fixture.scalar("SELECT typeof(value) FROM config WHERE key='cap.floozy'"));
  EXPECT_EQ(1, rmConfigValue("cap.floozy"));
  EXPECT_EQ(1, rmConfigValue("cap.floozy"));
  EXPECT_EQ(-1, getConfigInt("cap.floozy", 1));
}

TEST_F(ConfigStoreTest, PairsWithPrefixFollowLike) {
  NameValuePairList pairs(getConfigPairsWithPrefix("WEB.COLOUR"));
  std::vector<std::string> names;
  for (NameValuePair* p = pairs.get(); p; p = p->next) names.push_back(p->name);
  EXPECT_EQ((std::vector<std::string>{"web.colour_dl", "web.colour_ul"}), names);
  EXPECT_STREQ("#ff0000", pairs->value);
}

}  // namespace
