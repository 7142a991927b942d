// Wireless request sizing: the descriptor table read by request number,
// who may issue a request, the name requests' NUL-counting mark, the
// refusals of pointer arguments (null pointers, lengths above the maximum
// or below the minimum) and the buffer a get asks for, private argument
// sizes (carried in the request or behind its pointer), event header
// sizes and bounds, and the spy thresholds' hysteresis.
#include <gtest/gtest.h>

#include "../../net/wireless/wext_rules.h"

namespace {

using namespace wext_rules;

TEST(wext_rules, descriptor_table_by_number)
{
	struct Case {
		unsigned int cmd;
		u8 type;
		u16 token_size, min, max;
		u32 flags;
	};
	const Case cases[] = {
		{0x8b00, IW_HEADER_NONE, 0, 0, 0, 0},
		{0x8b01, IW_HEADER_NAME, 0, 0, 0, IW_DESCR_DUMP},
		{0x8b04, IW_HEADER_FREQUENCY, 0, 0, 0, IW_DESCR_EVENT},
		{0x8b07, IW_HEADER_U32, 0, 0, 0, IW_DESCR_DUMP},
		{0x8b09, IW_HEADER_PARAMETER, 0, 0, 0, 0},
		{0x8b0d, IW_HEADER_POINT, 24, 0, 16, IW_DESCR_NO_MAXIMUM},
		{0x8b0f, IW_HEADER_POINT, 1, 0, 32, IW_DESCR_DUMP},
		{0x8b10, IW_HEADER_POINT, 16, 0, 8, 0},
		{0x8b11, IW_HEADER_POINT, 20, 0, 8, 0},
		{0x8b13, IW_HEADER_POINT, 28, 1, 1, 0},
		{0x8b15, IW_HEADER_ADDRESS, 0, 0, 0, IW_DESCR_DUMP},
		{0x8b19, IW_HEADER_POINT, 1, 0, 4096, IW_DESCR_NO_MAXIMUM},
		{0x8b1a, IW_HEADER_POINT, 1, 0, 32, IW_DESCR_EVENT},
		{0x8b1d, IW_HEADER_POINT, 1, 0, 32, 0},
		{0x8b29, IW_HEADER_PARAMETER, 0, 0, 0, 0},
		{0x8b2a, IW_HEADER_POINT, 1, 0, 64, IW_DESCR_EVENT | IW_DESCR_RESTRICT},
		{0x8b2f, IW_HEADER_NONE, 0, 0, 0, 0},
		{0x8b35, IW_HEADER_POINT, 1, 40, 104, 0},
		{0x8b36, IW_HEADER_POINT, 1, 36, 36, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		const struct iw_ioctl_description *d = standard_descr(c.cmd);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(d->header_type, c.type);
		EXPECT_EQ(d->token_size, c.token_size);
		EXPECT_EQ(d->min_tokens, c.min);
		EXPECT_EQ(d->max_tokens, c.max);
		EXPECT_EQ(d->flags, c.flags);
	}
	EXPECT_EQ(standard_descr(0x8b37), nullptr);
	EXPECT_EQ(standard_descr(0x8aff), nullptr);
}

TEST(wext_rules, events_known_and_unknown)
{
	EXPECT_EQ(event_descr(0x8b37), nullptr);
	EXPECT_EQ(event_descr(0x8be0), nullptr);
	EXPECT_EQ(event_descr(0x8c0a), nullptr);
	ASSERT_NE(event_descr(0x8c02), nullptr);
	EXPECT_EQ(event_descr(0x8c02)->max_tokens, 256);
	EXPECT_EQ(event_descr(0x8c01)->header_type, IW_HEADER_QUALITY);
	EXPECT_EQ(event_descr(0x8c09)->max_tokens, 24);
	EXPECT_EQ(event_descr(0x8b1a), standard_descr(0x8b1a));
	// Bounds of a pointer event: 256 passes, 257 is too big.
	EXPECT_EQ(event_length_check(*event_descr(0x8c02), 256), 0);
	EXPECT_EQ(event_length_check(*event_descr(0x8c02), 257), 1);
	EXPECT_EQ(event_length_check(*standard_descr(0x8b36), 35), -1);
}

TEST(wext_rules, event_header_sizes)
{
	struct Case {
		u8 type;
		unsigned int native, compat;
	};
	const Case cases[] = {{0, 8, 4},   {1, 0, 0},	{2, 24, 20}, {3, 0, 0},	  {4, 12, 8},  {5, 16, 12},
			      {6, 24, 20}, {7, 0, 0},	{8, 16, 8},  {9, 16, 12}, {10, 12, 8}, {11, 0, 0}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.type);
		EXPECT_EQ(event_type_size(c.type), c.native);
		EXPECT_EQ(compat_event_type_size(c.type), c.compat);
	}
}

TEST(wext_rules, permission)
{
	EXPECT_TRUE(needs_net_admin(0x8b1a));  // every set
	EXPECT_TRUE(needs_net_admin(0x8b00));
	EXPECT_TRUE(needs_net_admin(0x8be0));
	EXPECT_TRUE(needs_net_admin(0x8b2b));  // the gets that show keys
	EXPECT_TRUE(needs_net_admin(0x8b35));
	EXPECT_FALSE(needs_net_admin(0x8b1b)); // other gets
	EXPECT_FALSE(needs_net_admin(0x8b0f));
	EXPECT_FALSE(needs_net_admin(0x8be1));
}

TEST(wext_rules, name_requests_count_their_nul)
{
	const struct iw_ioctl_description &set = *standard_descr(0x8b1a);
	const struct iw_ioctl_description &get = *standard_descr(0x8b1b);
	struct Case {
		unsigned int cmd;
		const struct iw_ioctl_description *d;
		u16 length;
		int err;
		bool mark;
		unsigned int peek;
	};
	const Case cases[] = {
		{0x8b1a, &set, 33, 0, true, 0},		  // max + 1: the NUL was counted
		{0x8b1a, &set, 32, 0, false, 32},	  // look at the last byte
		{0x8b1a, &set, 5, 0, false, 5},
		{0x8b1a, &set, 0, 0, false, 0},
		{0x8b1a, &set, 34, -EFAULT, false, 0},	  // more than a name holds
		{0x8b1b, &get, 33, 0, true, 0},
		{0x8b1b, &get, 64, 0, false, 0},	  // gets copy nothing in
		{0x8b30, standard_descr(0x8b30), 33, 0, false, 0}, // not a name request
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.length);
		const name_check r = check_name_length(c.cmd, *c.d, c.length);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.mark, c.mark);
		EXPECT_EQ(r.peek, c.peek);
	}
}

TEST(wext_rules, pointer_arguments)
{
	struct Case {
		unsigned int cmd;
		u16 length;
		bool null;
		int err;
		unsigned int extra;
	};
	const Case cases[] = {
		{0x8b1a, 32, false, 0, 32},
		{0x8b1a, 33, false, -E2BIG, 0},	   // above max_tokens
		{0x8b1a, 3, true, -EFAULT, 0},	   // null with a length
		{0x8b1a, 0, true, 0, 32},	   // null and empty: fine
		{0x8b10, 9, false, -E2BIG, 0},	   // nine spy addresses
		{0x8b10, 8, false, 0, 128},
		{0x8b12, 0, false, -EINVAL, 0},	   // below min_tokens
		{0x8b36, 35, false, -EINVAL, 0},
		{0x8b34, 105, false, -E2BIG, 0},
		{0x8b1b, 0, true, -EFAULT, 0},	   // a get needs a pointer
		{0x8b1b, 100, false, 0, 32},	   // a get's buffer is max_tokens
		{0x8b0d, 40, false, 0, 40 * 24},   // ... unless it may ask for more
		{0x8b0d, 3, false, 0, 16 * 24},
		{0x8b19, 9000, false, 0, 9000},
		{0x8b11, 8, false, 0, 160},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		SCOPED_TRACE(c.length);
		const point_plan p = plan_point(c.cmd, *standard_descr(c.cmd), c.length, c.null);
		EXPECT_EQ(p.err, c.err);
		if (!c.err) {
			EXPECT_EQ(p.extra_size, c.extra);
		}
	}
	// A key request must hold the key its head announces.
	EXPECT_TRUE(encode_ext_complete(40, 0));
	EXPECT_TRUE(encode_ext_complete(56, 16));
	EXPECT_FALSE(encode_ext_complete(55, 16));
	// A get whose caller has less room than the driver filled.
	unsigned int bytes = 0;
	EXPECT_EQ(point_copy_out(*standard_descr(0x8b11), 2, 3, &bytes), -E2BIG);
	EXPECT_EQ(point_copy_out(*standard_descr(0x8b11), 3, 3, &bytes), 0);
	EXPECT_EQ(bytes, 60u);
}

TEST(wext_rules, private_argument_sizes)
{
	constexpr u16 ints = IW_PRIV_WORDS;
	const struct iw_priv_args args[] = {
		{0x8be0, static_cast<u16>(ints | IW_PRIV_FIXED | 1), 0, "one"},
		{0x8be1, 0, static_cast<u16>(ints | IW_PRIV_FIXED | 4), "four"},
		{0x8be2, static_cast<u16>(ints | IW_PRIV_FIXED | 4), 0, ""}, // sub-commands: 16 + 4 bytes
		{0x8be3, 0, static_cast<u16>(ints | IW_PRIV_FIXED | 5), "five"},
		{0x8be4, static_cast<u16>(IW_PRIV_TEXT | 64), 0, "text"},
		{0x8be6, static_cast<u16>(IW_PRIV_ADDRESSES | IW_PRIV_FIXED | 1), 0, "addr"},
		{0x8be8, static_cast<u16>(IW_PRIV_ADDRESSES | IW_PRIV_FIXED | 1), 0, ""},
	};
	struct Case {
		unsigned int cmd;
		bool found;
		unsigned int extra;
	};
	const Case cases[] = {
		{0x8be0, true, 0},  {0x8be1, true, 0},	 {0x8be2, true, 16}, {0x8be3, true, 20},
		{0x8be4, true, 64}, {0x8be6, true, 0},	 {0x8be8, true, 16}, {0x8bef, false, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.cmd);
		const priv_plan p = plan_private(args, sizeof(args) / sizeof(args[0]), c.cmd);
		EXPECT_EQ(p.descr != nullptr, c.found);
		EXPECT_EQ(p.extra_size, c.extra);
	}
	EXPECT_EQ(iw_priv_type_size(IW_PRIV_FREQUENCIES), 8u);
	EXPECT_EQ(iw_priv_type_size(3 << IW_PRIV_TYPE_SHIFT), 0u);
	EXPECT_EQ(iw_priv_type_size(7 << IW_PRIV_TYPE_SHIFT), 0u);

	// The refusals of a private request with a buffer.
	const struct iw_priv_args &text = args[4];
	EXPECT_EQ(check_private_point(0x8be4, text, 65, false), -E2BIG);
	EXPECT_EQ(check_private_point(0x8be4, text, 4, true), -EFAULT);
	EXPECT_EQ(check_private_point(0x8be4, text, 0, true), 0);
	EXPECT_EQ(check_private_point(0x8be3, args[3], 0, true), -EFAULT);
	// What a get copies back: all of a fixed size, else what was asked.
	EXPECT_EQ(private_copy_out(args[3], 20, 0), 20u);
	const struct iw_priv_args get_text = {0x8be5, 0, static_cast<u16>(IW_PRIV_TEXT | 64), "gtext"};
	EXPECT_EQ(private_copy_out(get_text, 64, 10), 10u);
	EXPECT_EQ(private_copy_out(get_text, 64, 100), 64u);
}

TEST(wext_rules, spy_threshold_hysteresis)
{
	// Low 50, high 80: levels 60, 40, 60, 90 cross at 40 and at 90 only.
	const u8 levels[] = {60, 40, 60, 90};
	const threshold_cross expected[] = {threshold_cross::none, threshold_cross::went_under, threshold_cross::none,
					    threshold_cross::went_above};
	bool under = false;
	for (size_t i = 0; i < sizeof(levels); i++) {
		SCOPED_TRACE(i);
		const threshold_cross c = spy_threshold(under, levels[i], 50, 80);
		EXPECT_EQ(c, expected[i]);
		if (c == threshold_cross::went_under)
			under = true;
		if (c == threshold_cross::went_above)
			under = false;
	}
	// Levels compare unsigned: 200 (-56 dBm) is above 80.
	EXPECT_EQ(spy_threshold(true, 200, 50, 80), threshold_cross::went_above);
}

} // namespace
