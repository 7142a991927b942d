// The firmware names a request may carry.
#include <gtest/gtest.h>

#include <string>

#include "../../drivers/base/firmware_name_rules.h"

namespace {

using firmware_name_rules::name_ok;

TEST(FirmwareName, RelativePathsWithoutDotComponents)
{
	struct Case {
		const char *name;
		bool ok;
	};
	const Case cases[] = {
		{"fw.bin", true},	  {"vendor/fw.bin", true}, {"a/b/c", true},	    {"..fw", true},
		{"fw..", true},		  {"...", true},	   {".hidden", true},	    {"a/.../b", true},
		{"", false},		  {"/fw.bin", false},	   {"/", false},	    {"..", false},
		{".", false},		  {"../fw.bin", false},	   {"a/../b", false},	    {"a/./b", false},
		{"a/..", false},	  {"a/.", false},	   {"./fw.bin", false},	    {"a//b", false},
		{"a/", false},		  {"//a", false},	   {"a/b/../../../etc", false},
	};
	for (const Case &c : cases)
		EXPECT_EQ(name_ok(c.name), c.ok) << c.name;
	EXPECT_FALSE(name_ok(nullptr));
}

TEST(FirmwareName, AtMost255Bytes)
{
	for (size_t len : {1u, 100u, 254u, 255u, 256u, 300u, 4096u}) {
		const std::string name(len, 'f');
		EXPECT_EQ(name_ok(name.c_str()), len <= 255) << len;
	}
	// Components count as a whole path.
	std::string path = std::string(127, 'a') + "/" + std::string(127, 'b');
	EXPECT_TRUE(name_ok(path.c_str()));
	path += "c";
	EXPECT_FALSE(name_ok(path.c_str()));
}

} // namespace
