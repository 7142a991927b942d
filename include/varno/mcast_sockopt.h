// What the IPv4 and IPv6 multicast socket options share: the meaning of
// each source-filter option, and a scratch buffer for a filter record
// copied in from the user.
#pragma once

#include <uapi/varno/in.h>
#include <varno/slab.h>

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
	explicit KmallocBuffer(size_t size) : p(static_cast<T *>(kmalloc(size, GFP_KERNEL))) {}
	~KmallocBuffer() { kfree(p); }
	KmallocBuffer(const KmallocBuffer &) = delete;
	KmallocBuffer &operator=(const KmallocBuffer &) = delete;
};
