// The capture's adapters made from the library's device records.
#include <gtest/gtest.h>

#include <string>

#include "capture/src/adapter.h"
#include "tests/capture/fakeDevice.h"

// Builds adapters from a fake device record and checks that the IPv4 and IPv6 addresses are joined
// with " or " in list order, passing over the link-layer entry, and that a record left with no IP
// address gives null instead of an empty text.
TEST(AdapterTest, IpListHoldsIpv4AndIpv6InLibraryOrder) {
  FakeDevice fake("192.168.1.20", "fd00::20");
  EXPECT_EQ("192.168.1.20 or fd00::20", takeText(makeAdapterIpList(&fake.device)));

  AdapterList adapter(allocAdapter(&fake.device));
  ASSERT_TRUE(adapter);
  EXPECT_STREQ("eth7", adapter->name);
  EXPECT_STREQ("192.168.1.20 or fd00::20", adapter->ipList);
  EXPECT_EQ(nullptr, adapter->totals);
}

TEST(AdapterTest, DeviceWithOnlyLinkLayerAddressGetsNoAdapter) {
  FakeDevice fake("10.0.0.1", "::1");
  fake.entries[0].next = nullptr;  // only the link-layer entry is left
  EXPECT_EQ(nullptr, makeAdapterIpList(&fake.device));
  EXPECT_EQ(nullptr, allocAdapter(&fake.device));
  fake.device.addresses = nullptr;
  EXPECT_EQ(nullptr, makeAdapterIpList(&fake.device));
}
