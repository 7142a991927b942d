// Copying a datagram out while its transport checksum is checked: a good
// sum copies and consumes the vector, a bad one is refused (after the copy
// when the data fits one element, before any byte when it does not), and
// a datagram with no data after its header copies nothing.
#include <varno/checksum.h>
#include <varno/datagram.h>
#include <varno/ktest.h>
#include <varno/scope_exit.h>
#include <varno/skbuff.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/uio.h>

namespace {

constexpr int header = 8;
// Odd, and longer than one pass of the copy's buffer.
constexpr int payload = 601;

// A packet of header and payload bytes whose csum holds what makes the
// whole sum good (as a transport's pseudo-header sum would), or off by one.
struct sk_buff *summed_packet(bool good)
{
	struct sk_buff *skb = alloc_skb(header + payload, GFP_KERNEL);
	if (!skb)
		return nullptr;
	u8 *data = static_cast<u8 *>(skb_put(skb, header + payload));
	for (int i = 0; i < header + payload; i++)
		data[i] = static_cast<u8>(i * 7 + 3);
	const __wsum whole = csum_partial(data, header + payload, 0);
	skb->csum = ~whole + (good ? 0 : 1);
	return skb;
}

bool holds_payload(const u8 *buf, int from, int n)
{
	for (int i = 0; i < n; i++)
		if (buf[i] != static_cast<u8>((header + from + i) * 7 + 3))
			return false;
	return true;
}

} // namespace

KTEST(datagram_csum, a_good_sum_copies_into_one_element_and_consumes_it)
{
	KernelAddrLimitGuard kds;
	static u8 out[payload + 16];
	memset(out, 0, sizeof(out));
	struct sk_buff *skb = summed_packet(true);
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	struct iovec iov[2] = {{nullptr, 0}, {out, sizeof(out)}};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(skb, header, iov), 0);
	KT_EXPECT(holds_payload(out, 0, payload));
	KT_EXPECT(iov[1].iov_base == out + payload);
	KT_EXPECT_EQ(iov[1].iov_len, sizeof(out) - payload);
}

KTEST(datagram_csum, a_bad_sum_is_refused_after_a_copy_into_one_element)
{
	KernelAddrLimitGuard kds;
	static u8 out[payload];
	memset(out, 0, sizeof(out));
	struct sk_buff *skb = summed_packet(false);
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	struct iovec iov = {out, sizeof(out)};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(skb, header, &iov), -EINVAL);
	KT_EXPECT_EQ(iov.iov_len, sizeof(out));
}

KTEST(datagram_csum, a_short_first_element_is_checked_before_any_copy)
{
	KernelAddrLimitGuard kds;
	static u8 first[100], second[payload];
	memset(first, 0, sizeof(first));
	memset(second, 0, sizeof(second));
	struct sk_buff *skb = summed_packet(false);
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	struct iovec iov[3] = {{nullptr, 0}, {first, sizeof(first)}, {second, sizeof(second)}};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(skb, header, iov), -EINVAL);
	for (u8 b : first)
		KT_ASSERT_EQ(b, 0);

	struct sk_buff *good = summed_packet(true);
	KT_ASSERT(good);
	ScopeExit free_good([good] { kfree_skb(good); });
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(good, header, iov), 0);
	KT_EXPECT(holds_payload(first, 0, sizeof(first)));
	KT_EXPECT(holds_payload(second, sizeof(first), payload - static_cast<int>(sizeof(first))));
	KT_EXPECT_EQ(iov[1].iov_len, 0UL);
	KT_EXPECT_EQ(iov[2].iov_len, sizeof(second) - (payload - sizeof(first)));
}

KTEST(datagram_csum, a_datagram_with_only_its_header_copies_nothing)
{
	struct sk_buff *skb = alloc_skb(header, GFP_KERNEL);
	KT_ASSERT(skb);
	ScopeExit free_skb([skb] { kfree_skb(skb); });
	memset(skb_put(skb, header), 0xAB, header);
	skb->csum = 0x1234;
	struct iovec iov = {nullptr, 0};
	KT_EXPECT_EQ(skb_copy_and_csum_datagram_iovec(skb, header, &iov), 0);
}
