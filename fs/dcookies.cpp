// Directory-entry cookies. While at least one user is registered, a path
// can be given a cookie (its dentry's address); lookup_dcookie turns the
// cookie back into the path's name. The last user to leave forgets every
// cookie.
#include <varno/capability.h>
#include <varno/dcache.h>
#include <varno/dcookies.h>
#include <varno/errno.h>
#include <varno/err.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/list.h>
#include <varno/mutex.h>
#include <varno/path.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/uaccess.h>

struct dcookie_user {
	struct list_head next;
};

struct dcookie_struct {
	struct path path;
	struct list_head hash_list;
};

static LIST_HEAD(dcookie_users);
static DEFINE_MUTEX(dcookie_mutex);
static struct kmem_cache *dcookie_cache;
static struct list_head *dcookie_hashtable;
static constexpr size_t hash_size = PAGE_SIZE / sizeof(struct list_head);
static_assert(hash_size == 256);

static bool is_live()
{
	return !list_empty(&dcookie_users);
}

static unsigned long dcookie_value(struct dcookie_struct *dcs)
{
	return reinterpret_cast<unsigned long>(dcs->path.dentry);
}

static size_t dcookie_hash(unsigned long dcookie)
{
	return (dcookie >> 6) & (hash_size - 1);
}

static struct dcookie_struct *find_dcookie(unsigned long dcookie)
{
	struct list_head *list = dcookie_hashtable + dcookie_hash(dcookie);
	struct dcookie_struct *dcs;
	list_for_each_entry(dcs, list, hash_list) {
		if (dcookie_value(dcs) == dcookie)
			return dcs;
	}
	return nullptr;
}

static struct dcookie_struct *alloc_dcookie(const struct path *path)
{
	auto *dcs = static_cast<struct dcookie_struct *>(kmem_cache_alloc(dcookie_cache, GFP_KERNEL));
	if (!dcs)
		return nullptr;
	struct dentry *d = path->dentry;
	{
		SpinLockGuard guard(d->d_lock);
		d->d_flags |= DCACHE_COOKIE;
	}
	dcs->path = *path;
	path_get(path);
	list_add(&dcs->hash_list, dcookie_hashtable + dcookie_hash(dcookie_value(dcs)));
	return dcs;
}

extern "C" int get_dcookie(const struct path *path, unsigned long *cookie)
{
	MutexGuard guard(dcookie_mutex);
	if (!is_live())
		return -EINVAL;
	struct dcookie_struct *dcs;
	if (path->dentry->d_flags & DCACHE_COOKIE)
		dcs = find_dcookie(reinterpret_cast<unsigned long>(path->dentry));
	else
		dcs = alloc_dcookie(path);
	if (!dcs)
		return -ENOMEM;
	*cookie = dcookie_value(dcs);
	return 0;
}
EXPORT_SYMBOL_GPL(get_dcookie);

extern "C" long sys_lookup_dcookie(u64 cookie64, char __user *buf, size_t len)
{
	unsigned long cookie = static_cast<unsigned long>(cookie64);
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;

	char *kbuf;
	char *path;
	{
		MutexGuard guard(dcookie_mutex);
		if (!is_live())
			return -EINVAL;
		struct dcookie_struct *dcs = find_dcookie(cookie);
		if (!dcs)
			return -EINVAL;
		kbuf = reinterpret_cast<char *>(__get_free_page(GFP_KERNEL));
		if (!kbuf)
			return -ENOMEM;
		// Built under the mutex: the record cannot go meanwhile.
		path = d_path(&dcs->path, kbuf, PAGE_SIZE);
	}

	long err;
	if (IS_ERR(path)) {
		err = PTR_ERR(path);
	} else {
		size_t pathlen = static_cast<size_t>(kbuf + PAGE_SIZE - path);
		if (len < pathlen)
			err = -ERANGE;
		else if (copy_to_user(buf, path, pathlen))
			err = -EFAULT;
		else
			err = static_cast<long>(pathlen);
	}
	free_pages(reinterpret_cast<unsigned long>(kbuf), 0);
	return err;
}

// Called under dcookie_mutex by the first user.
static int dcookie_init()
{
	dcookie_cache = kmem_cache_create("dcookie_cache", sizeof(struct dcookie_struct), 0, 0, nullptr);
	if (!dcookie_cache)
		return -ENOMEM;
	dcookie_hashtable = static_cast<struct list_head *>(kmalloc(PAGE_SIZE, GFP_KERNEL));
	if (!dcookie_hashtable) {
		kmem_cache_destroy(dcookie_cache);
		dcookie_cache = nullptr;
		return -ENOMEM;
	}
	for (size_t i = 0; i < hash_size; i++)
		INIT_LIST_HEAD(dcookie_hashtable + i);
	return 0;
}

static void free_dcookie(struct dcookie_struct *dcs)
{
	struct dentry *d = dcs->path.dentry;
	{
		SpinLockGuard guard(d->d_lock);
		d->d_flags &= ~DCACHE_COOKIE;
	}
	path_put(&dcs->path);
	kmem_cache_free(dcookie_cache, dcs);
}

// Called under dcookie_mutex when the last user leaves.
static void dcookie_exit()
{
	for (size_t i = 0; i < hash_size; i++) {
		struct list_head *list = dcookie_hashtable + i;
		struct dcookie_struct *dcs, *tmp;
		list_for_each_entry_safe(dcs, tmp, list, hash_list) {
			list_del(&dcs->hash_list);
			free_dcookie(dcs);
		}
	}
	kfree(dcookie_hashtable);
	dcookie_hashtable = nullptr;
	kmem_cache_destroy(dcookie_cache);
	dcookie_cache = nullptr;
}

extern "C" struct dcookie_user *dcookie_register(void)
{
	MutexGuard guard(dcookie_mutex);
	auto *user = static_cast<struct dcookie_user *>(kmalloc(sizeof(struct dcookie_user), GFP_KERNEL));
	if (!user)
		return nullptr;
	if (!is_live() && dcookie_init()) {
		kfree(user);
		return nullptr;
	}
	list_add(&user->next, &dcookie_users);
	return user;
}
EXPORT_SYMBOL_GPL(dcookie_register);

extern "C" void dcookie_unregister(struct dcookie_user *user)
{
	MutexGuard guard(dcookie_mutex);
	list_del(&user->next);
	kfree(user);
	if (!is_live())
		dcookie_exit();
}
EXPORT_SYMBOL_GPL(dcookie_unregister);
