// The incremental checksum update after a rewritten field, and the
// one-time random fill.
#include <varno/byteorder.h>
#include <varno/checksum.h>
#include <varno/ktest.h>
#include <varno/net.h>
#include <varno/skbuff.h>
#include <varno/string.h>

KTEST(net_utils, checksum_replacement_follows_the_packet_state)
{
	const u32 old_addr = htonl(0x0a000001), new_addr = htonl(0xc0a80102);
	const u32 old_words[4] = {htonl(0x20010db8), 0, 0, htonl(1)};
	const u32 new_words[4] = {htonl(0x20010db8), 0, htonl(7), htonl(2)};
	struct sk_buff skb;
	memset(&skb, 0, sizeof(skb));

	// A finished checksum becomes the checksum of the new value.
	const bool pseudo_flags[] = {false, true};
	for (const bool pseudohdr : pseudo_flags) {
		skb.ip_summed = CHECKSUM_NONE;
		__sum16 sum = csum_fold(csum_partial(&old_addr, 4, 0));
		inet_proto_csum_replace4(&sum, &skb, old_addr, new_addr, pseudohdr);
		KT_EXPECT_EQ(sum, csum_fold(csum_partial(&new_addr, 4, 0)));
		sum = csum_fold(csum_partial(old_words, 16, 0));
		inet_proto_csum_replace16(&sum, &skb, old_words, new_words, pseudohdr);
		KT_EXPECT_EQ(sum, csum_fold(csum_partial(new_words, 16, 0)));
	}

	// Left to the hardware, the field holds the uncomplemented
	// pseudo-header sum: only a pseudo-header field changes it.
	skb.ip_summed = CHECKSUM_PARTIAL;
	const __sum16 partial = static_cast<__sum16>(~csum_fold(csum_partial(&old_addr, 4, 0)));
	__sum16 sum = partial;
	inet_proto_csum_replace4(&sum, &skb, old_addr, new_addr, false);
	KT_EXPECT_EQ(sum, partial);
	inet_proto_csum_replace4(&sum, &skb, old_addr, new_addr, true);
	KT_EXPECT_EQ(sum, static_cast<__sum16>(~csum_fold(csum_partial(&new_addr, 4, 0))));

	// A complete receive sum follows a pseudo-header change of the field.
	skb.ip_summed = CHECKSUM_COMPLETE;
	skb.csum = 0x1234;
	sum = csum_fold(csum_partial(&old_addr, 4, 0));
	inet_proto_csum_replace4(&sum, &skb, old_addr, new_addr, false);
	KT_EXPECT_EQ(skb.csum, 0x1234U);
	inet_proto_csum_replace4(&sum, &skb, new_addr, old_addr, true);
	KT_EXPECT(skb.csum != 0x1234U);
}

KTEST(net_utils, random_once_fills_once)
{
	u8 buf[16] = {};
	bool filled[3];
	for (bool &f : filled)
		f = net_get_random_once(buf, sizeof(buf));
	KT_EXPECT(filled[0]);
	KT_EXPECT(!filled[1]);
	KT_EXPECT(!filled[2]);
	u8 zero[16] = {};
	KT_EXPECT(memcmp(buf, zero, sizeof(buf)) != 0);
}
