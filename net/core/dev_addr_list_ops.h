// The reference-counting rules of hardware address lists, over an
// allocator given as Ops (alloc, free). Callers hold the list's lock.
#pragma once

#include <varno/errno.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/string.h>

static inline struct netdev_hw_addr *hw_addr_find(struct netdev_hw_addr_list *list, const unsigned char *addr,
						  int addr_len, unsigned char type)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &list->list, list)
		if (!memcmp(ha->addr, addr, static_cast<size_t>(addr_len)) && ha->type == type)
			return ha;
	return nullptr;
}

// Adds a reference to addr, creating its entry. A global reference is
// taken once: a second global add of the same address changes nothing.
// sync marks a reference handed over by another list.
template <typename Ops>
int hw_addr_list_add(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char type, bool global, bool sync)
{
	if (addr_len > MAX_ADDR_LEN)
		return -EINVAL;
	if (struct netdev_hw_addr *ha = hw_addr_find(list, addr, addr_len, type)) {
		if (global) {
			if (ha->global_use)
				return 0;
			ha->global_use = true;
		}
		if (sync) {
			if (ha->synced)
				return -EEXIST;
			ha->synced++;
		}
		ha->refcount++;
		return 0;
	}
	struct netdev_hw_addr *ha = Ops::alloc(addr, addr_len, type);
	if (!ha)
		return -ENOMEM;
	ha->global_use = global;
	ha->synced = sync ? 1 : 0;
	ha->sync_cnt = 0;
	list_add_tail(&ha->list, &list->list);
	list->count++;
	return 0;
}

template <typename Ops>
int hw_addr_list_del_entry(struct netdev_hw_addr_list *list, struct netdev_hw_addr *ha, bool global, bool sync)
{
	if (global && !ha->global_use)
		return -ENOENT;
	if (sync && !ha->synced)
		return -ENOENT;
	if (global)
		ha->global_use = false;
	if (sync)
		ha->synced--;
	if (--ha->refcount)
		return 0;
	list_del(&ha->list);
	Ops::free(ha);
	list->count--;
	return 0;
}

template <typename Ops>
int hw_addr_list_del(struct netdev_hw_addr_list *list, const unsigned char *addr, int addr_len,
		     unsigned char type, bool global, bool sync)
{
	struct netdev_hw_addr *ha = hw_addr_find(list, addr, addr_len, type);
	if (!ha)
		return -ENOENT;
	return hw_addr_list_del_entry<Ops>(list, ha, global, sync);
}

template <typename Ops>
void hw_addr_list_flush(struct netdev_hw_addr_list *list)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &list->list, list) {
		list_del(&ha->list);
		Ops::free(ha);
	}
	list->count = 0;
}

// Hands every address of from that to does not hold yet to to, and takes
// back those whose last user in from has gone. sync_cnt counts the
// references from has handed over (one at most).
template <typename Ops>
int hw_addr_list_sync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (!ha->sync_cnt) {
			const int err = hw_addr_list_add<Ops>(to, ha->addr, addr_len, ha->type, false, true);
			if (err && err != -EEXIST)
				return err;
			ha->sync_cnt++;
			ha->refcount++;
		} else if (ha->refcount == 1) {
			hw_addr_list_del<Ops>(to, ha->addr, addr_len, ha->type, false, true);
			hw_addr_list_del_entry<Ops>(from, ha, false, false);
		}
	}
	return 0;
}

template <typename Ops>
void hw_addr_list_unsync(struct netdev_hw_addr_list *to, struct netdev_hw_addr_list *from, int addr_len)
{
	struct netdev_hw_addr *ha, *tmp;
	list_for_each_entry_safe(ha, tmp, &from->list, list) {
		if (!ha->sync_cnt)
			continue;
		hw_addr_list_del<Ops>(to, ha->addr, addr_len, ha->type, false, true);
		ha->sync_cnt--;
		hw_addr_list_del_entry<Ops>(from, ha, false, false);
	}
}
