// 32-bit message headers and control messages: their layouts and the
// arithmetic of their conversion to the native forms.
#include <gtest/gtest.h>

#include <varno/socket_compat.h>

namespace {

TEST(CompatCmsg, NativeSizeOfEachMessage)
{
	const struct {
		size_t len32, native;
	} rows[] = {
		{12, 16}, // a header without data: the 16-byte native header
		{13, 24}, // one byte of data, rounded up to 8
		{16, 24}, // one descriptor
		{20, 24}, // two descriptors
		{24, 32}, // three descriptors
		{20 + 4, 32},
		{12 + 8, 24}, // a 32-bit time value
	};
	for (auto r : rows)
		EXPECT_EQ(compat_cmsg::native_space(r.len32), r.native) << r.len32;
}

TEST(CompatCmsg, AlignmentAndSpace)
{
	EXPECT_EQ(compat_cmsg::align(0), 0u);
	EXPECT_EQ(compat_cmsg::align(1), 4u);
	EXPECT_EQ(compat_cmsg::align(4), 4u);
	EXPECT_EQ(compat_cmsg::align(13), 16u);
	EXPECT_EQ(compat_cmsg::length(8), 20u);
	EXPECT_EQ(compat_cmsg::space(5), 20u);
}

TEST(CompatCmsg, WalkOfTheBuffer)
{
	// Whether a first message fits, which lengths are valid, and where
	// the next message starts (-1: none).
	EXPECT_FALSE(compat_cmsg::first_fits(11));
	EXPECT_TRUE(compat_cmsg::first_fits(12));
	const struct {
		size_t offset, len, total;
		bool valid;
		long next;
	} rows[] = {
		{0, 12, 12, true, -1},  // exactly one empty message
		{0, 13, 12, false, -1}, // runs past the buffer
		{0, 11, 40, false, 28}, // shorter than its header
		{0, 16, 32, true, 16},  // another starts at 16
		{0, 13, 17, true, 16},  // its first byte lies inside
		{0, 13, 16, true, -1},  // no byte of another inside
		{16, 16, 32, true, -1},
		{16, 17, 32, false, -1},
	};
	for (auto r : rows) {
		EXPECT_EQ(compat_cmsg::length_valid(r.offset, r.len, r.total), r.valid) << r.offset << " " << r.len;
		if (r.valid) {
			EXPECT_EQ(compat_cmsg::next(r.offset, r.len, r.total), r.next) << r.offset << " " << r.len;
		}
	}
}

TEST(CompatMsghdr, Layouts)
{
	EXPECT_EQ(sizeof(compat_msghdr), 28u);
	EXPECT_EQ(offsetof(compat_msghdr, msg_namelen), 4u);
	EXPECT_EQ(offsetof(compat_msghdr, msg_iovlen), 12u);
	EXPECT_EQ(offsetof(compat_msghdr, msg_controllen), 20u);
	EXPECT_EQ(sizeof(compat_mmsghdr), 32u);
	EXPECT_EQ(sizeof(compat_cmsghdr), 12u);
	EXPECT_EQ(offsetof(compat_cmsghdr, cmsg_type), 8u);
	EXPECT_EQ(sizeof(compat_sock_time), 8u);
}

} // namespace
