#include <gtest/gtest.h>

#include "base/vkstring.h"
#include "base/vkversion.h"

TEST(VKFormat, SmokePlaceholders) {
    EXPECT_EQ(vks::format(u"a%1b%2c", VKString(u"x"), VKString(u"y")), u"axbyc");
    EXPECT_EQ(vks::format(u"L:%1_%2(): %3", 42, "fn", VKVersion(1, 2, 3, 4)),
              u"L:42_fn(): 1.2.3.4");
}
