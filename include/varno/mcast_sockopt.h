// What the IPv4 and IPv6 multicast socket options share: the meaning of
// each source-filter option, and a scratch buffer for a filter record
// copied in from the user.
#pragma once

#include <uapi/varno/in.h>
#include <varno/compiler.h>
#include <varno/errno.h>
#include <varno/slab.h>
#include <varno/sock.h>
#include <varno/uaccess.h>

// A source-filter option: whether it adds the source, the filter mode it
// works in, and whether it joins the group first.
struct mcast_source_option {
	bool add;
	int mode;
	bool join_first;
};

constexpr mcast_source_option mcast_source_option_of(int optname)
{
	switch (optname) {
	case IP_BLOCK_SOURCE: case MCAST_BLOCK_SOURCE: return {true, MCAST_EXCLUDE, false};
	case IP_UNBLOCK_SOURCE: case MCAST_UNBLOCK_SOURCE: return {false, MCAST_EXCLUDE, false};
	case IP_ADD_SOURCE_MEMBERSHIP: case MCAST_JOIN_SOURCE_GROUP: return {true, MCAST_INCLUDE, true};
	default: return {false, MCAST_INCLUDE, false}; // the drop-source options
	}
}

// A buffer from kmalloc, freed at the end of its scope.
template <typename T>
struct KmallocBuffer {
	T *p;
	KmallocBuffer() : p(nullptr) {}
	explicit KmallocBuffer(size_t size) : p(static_cast<T *>(kmalloc(size, GFP_KERNEL))) {}
	~KmallocBuffer() { kfree(p); }
	KmallocBuffer(const KmallocBuffer &) = delete;
	KmallocBuffer &operator=(const KmallocBuffer &) = delete;
};

// The two source-filter records: their size with n sources, their count of
// sources, and the count above which the size would overflow.
template <typename Filter>
struct mcast_filter_layout;

template <>
struct mcast_filter_layout<struct ip_msfilter> {
	static constexpr size_t size(u32 n) { return IP_MSFILTER_SIZE(n); }
	static u32 count(const struct ip_msfilter *f) { return f->imsf_numsrc; }
	static constexpr u32 COUNT_LIMIT = 0x3FFFFFFCU;
};

template <>
struct mcast_filter_layout<struct group_filter> {
	static constexpr size_t size(u32 n) { return GROUP_FILTER_SIZE(n); }
	static u32 count(const struct group_filter *f) { return f->gf_numsrc; }
	static constexpr u32 COUNT_LIMIT = 0x1FFFFFFU;
};

// Copies in a source-filter option of optlen bytes: no shorter than the
// record without sources (-EINVAL) and no longer than the option memory
// limit (-ENOBUFS), its count of sources below the family's max_msf
// (-ENOBUFS) and its sources inside the option (-EINVAL). 0 with the
// record in buf.
template <typename Filter>
int mcast_filter_copy_in(KmallocBuffer<Filter> &buf, const char __user *optval, unsigned int optlen, int max_msf)
{
	using Layout = mcast_filter_layout<Filter>;
	if (optlen < Layout::size(0))
		return -EINVAL;
	if (optlen > static_cast<unsigned int>(READ_ONCE(sysctl_optmem_max)))
		return -ENOBUFS;
	buf.p = static_cast<Filter *>(kmalloc(optlen, GFP_KERNEL));
	if (!buf.p)
		return -ENOBUFS;
	if (copy_from_user(buf.p, optval, optlen))
		return -EFAULT;
	const u32 n = Layout::count(buf.p);
	if (n >= Layout::COUNT_LIMIT || n > static_cast<u32>(max_msf))
		return -ENOBUFS;
	if (Layout::size(n) > optlen)
		return -EINVAL;
	return 0;
}
