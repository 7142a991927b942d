// User namespaces: the translation between the global ID space and the IDs
// a namespace's tasks see, the namespaces' life cycle and their
// namespace-file operations.
#include <varno/capability.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/gfp.h>
#include <varno/lockdep.h>
#include <varno/security.h>
#include <varno/string.h>
#include <varno/uaccess.h>
#include <varno/init.h>
#include <varno/fs_struct.h>
#include <varno/key.h>
#include <varno/mount.h>
#include <varno/mutex.h>
#include <varno/nsproxy.h>
#include <varno/proc_ns.h>
#include <varno/sched.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/user_namespace.h>
#include <uapi/varno/sched.h>

namespace {
constexpr unsigned int PROC_USER_INIT_INO = 0xeffffffdU;
constexpr uid_t DEFAULT_OVERFLOWUID = 65534;
constexpr projid_t OVERFLOW_PROJID = 65534;
// The identity over the whole space but the invalid ID.
constexpr uid_gid_map identity_map()
{
	uid_gid_map map{};
	map.nr_extents = 1;
	map.extent[0] = {0, 0, 4294967295U};
	return map;
}
} // namespace

extern "C" {
struct user_namespace init_user_ns = {
	.uid_map = identity_map(),
	.gid_map = identity_map(),
	.projid_map = identity_map(),
	.count = ATOMIC_INIT(3),
	.parent = nullptr,
	.level = 0,
	.owner = GLOBAL_ROOT_UID,
	.group = GLOBAL_ROOT_GID,
	.proc_inum = PROC_USER_INIT_INO,
	.flags = USERNS_INIT_FLAGS,
};
EXPORT_SYMBOL_GPL(init_user_ns);

int overflowuid = DEFAULT_OVERFLOWUID;
int overflowgid = DEFAULT_OVERFLOWUID;
}

// Serialises map writes and every read or change of a namespace's flags.
static DEFINE_MUTEX(userns_state_mutex);
static struct kmem_cache *user_ns_cachep;

extern "C" {
kuid_t make_kuid(struct user_namespace *ns, uid_t uid)
{
	return KUIDT_INIT(map_id_down(&ns->uid_map, uid));
}
EXPORT_SYMBOL(make_kuid);

kgid_t make_kgid(struct user_namespace *ns, gid_t gid)
{
	return KGIDT_INIT(map_id_down(&ns->gid_map, gid));
}
EXPORT_SYMBOL(make_kgid);

kprojid_t make_kprojid(struct user_namespace *ns, projid_t projid)
{
	return KPROJIDT_INIT(map_id_down(&ns->projid_map, projid));
}
EXPORT_SYMBOL(make_kprojid);

uid_t from_kuid(struct user_namespace *to, kuid_t kuid)
{
	return map_id_up(&to->uid_map, __kuid_val(kuid));
}
EXPORT_SYMBOL(from_kuid);

gid_t from_kgid(struct user_namespace *to, kgid_t kgid)
{
	return map_id_up(&to->gid_map, __kgid_val(kgid));
}
EXPORT_SYMBOL(from_kgid);

projid_t from_kprojid(struct user_namespace *to, kprojid_t kprojid)
{
	return map_id_up(&to->projid_map, __kprojid_val(kprojid));
}
EXPORT_SYMBOL(from_kprojid);

uid_t from_kuid_munged(struct user_namespace *to, kuid_t kuid)
{
	uid_t uid = from_kuid(to, kuid);
	return uid == static_cast<uid_t>(-1) ? static_cast<uid_t>(overflowuid) : uid;
}
EXPORT_SYMBOL(from_kuid_munged);

gid_t from_kgid_munged(struct user_namespace *to, kgid_t kgid)
{
	gid_t gid = from_kgid(to, kgid);
	return gid == static_cast<gid_t>(-1) ? static_cast<gid_t>(overflowgid) : gid;
}
EXPORT_SYMBOL(from_kgid_munged);

projid_t from_kprojid_munged(struct user_namespace *to, kprojid_t kprojid)
{
	projid_t projid = from_kprojid(to, kprojid);
	return projid == static_cast<projid_t>(-1) ? OVERFLOW_PROJID : projid;
}
EXPORT_SYMBOL(from_kprojid_munged);
}

// Full capabilities with respect to the namespace the credentials now
// live in.
static void set_cred_user_ns(struct cred *cred, struct user_namespace *user_ns)
{
	cred->securebits = 0;
	cred->cap_inheritable = CAP_EMPTY_SET;
	cred->cap_permitted = CAP_FULL_SET;
	cred->cap_effective = CAP_FULL_SET;
	cred->cap_bset = CAP_FULL_SET;
	key_put(cred->request_key_auth);
	cred->request_key_auth = nullptr;
	cred->user_ns = user_ns;
}

extern "C" int create_user_ns(struct cred *new_cred)
{
	struct user_namespace *parent_ns = new_cred->user_ns;
	kuid_t owner = new_cred->euid;
	kgid_t group = new_cred->egid;

	if (parent_ns->level > USERNS_MAX_LEVEL)
		return -EUSERS;
	// A chrooted caller could otherwise gain every capability in the new
	// namespace and use it to leave its root.
	if (current_chrooted())
		return -EPERM;
	if (!kuid_has_mapping(parent_ns, owner) || !kgid_has_mapping(parent_ns, group))
		return -EPERM;

	auto *ns = static_cast<struct user_namespace *>(kmem_cache_zalloc(user_ns_cachep, GFP_KERNEL));
	if (!ns)
		return -ENOMEM;
	int ret = proc_alloc_inum(&ns->proc_inum);
	if (ret) {
		kmem_cache_free(user_ns_cachep, ns);
		return ret;
	}
	atomic_set(&ns->count, 1);
	// The credentials' reference on the parent moves to the child.
	ns->parent = parent_ns;
	ns->level = parent_ns->level + 1;
	ns->owner = owner;
	ns->group = group;
	{
		MutexGuard guard(userns_state_mutex);
		ns->flags = parent_ns->flags;
	}
	set_cred_user_ns(new_cred, ns);
	return 0;
}

extern "C" int unshare_userns(unsigned long unshare_flags, struct cred **new_cred)
{
	if (!(unshare_flags & CLONE_NEWUSER))
		return 0;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	int err = create_user_ns(cred);
	if (err) {
		put_cred(cred);
		return err;
	}
	*new_cred = cred;
	return 0;
}

extern "C" void free_user_ns(struct user_namespace *ns)
{
	do {
		BUG_ON(ns == &init_user_ns);
		struct user_namespace *parent = ns->parent;
		proc_free_inum(ns->proc_inum);
		kmem_cache_free(user_ns_cachep, ns);
		ns = parent;
	} while (atomic_dec_and_test(&ns->count));
}
EXPORT_SYMBOL(free_user_ns);

extern "C" bool userns_may_setgroups(const struct user_namespace *ns)
{
	MutexGuard guard(userns_state_mutex);
	// No setgroups until the group map has been written (an unprivileged
	// owner could otherwise drop groups it could never regain), and never
	// once "deny" was written.
	return ns->gid_map.nr_extents != 0 && (ns->flags & USERNS_SETGROUPS_ALLOWED);
}

// Writing a map, once, as the opener of the map file: Algorithms of the
// map files. copy_in fetches the written text (from user memory for the
// files).
template <typename CopyIn>
static ssize_t map_write_locked(struct user_namespace *ns, const struct cred *opener,
				size_t count, loff_t *ppos, int cap_setid, struct uid_gid_map *map,
				struct uid_gid_map *parent_map, CopyIn copy_in)
{
	lockdep_assert_held(&userns_state_mutex);
	if (map->nr_extents != 0)
		return -EPERM;
	if (cap_valid(cap_setid) && security_capable(opener, ns, CAP_SYS_ADMIN) != 0)
		return -EPERM;
	if (*ppos != 0 || count >= PAGE_SIZE)
		return -EINVAL;
	char *kbuf = reinterpret_cast<char *>(__get_free_page(GFP_TEMPORARY));
	if (!kbuf)
		return -ENOMEM;
	ssize_t ret = copy_in(kbuf, count);
	struct uid_gid_map new_map;
	if (ret == 0) {
		kbuf[count] = '\0';
		ret = parse_id_map(kbuf, count, &new_map);
	}
	free_page(reinterpret_cast<unsigned long>(kbuf));
	if (ret)
		return ret;

	// Without privilege only the owner's own ID, one of it, and for
	// groups only once setgroups has been denied for good.
	bool allowed = false;
	if (new_map.nr_extents == 1 && new_map.extent[0].count == 1 && uid_eq(ns->owner, opener->euid)) {
		u32 lower = new_map.extent[0].lower_first;
		if (map == &ns->uid_map)
			allowed = uid_eq(make_kuid(ns->parent, lower), opener->euid);
		else if (map == &ns->gid_map)
			allowed = !(ns->flags & USERNS_SETGROUPS_ALLOWED) &&
				  gid_eq(make_kgid(ns->parent, lower), opener->egid);
	}
	if (!allowed)
		allowed = !cap_valid(cap_setid) ||
			  (ns_capable(ns->parent, cap_setid) &&
			   security_capable(opener, ns->parent, cap_setid) == 0);
	if (!allowed)
		return -EPERM;

	// Into the global space: each lower range inside one parent extent.
	for (u32 i = 0; i < new_map.nr_extents; i++) {
		struct uid_gid_extent &e = new_map.extent[i];
		u32 lower = map_id_range_down(parent_map, e.lower_first, e.count);
		if (lower == static_cast<u32>(-1))
			return -EPERM;
		e.lower_first = lower;
	}
	memcpy(map->extent, new_map.extent, new_map.nr_extents * sizeof(new_map.extent[0]));
	smp_wmb();
	WRITE_ONCE(map->nr_extents, new_map.nr_extents);
	*ppos = static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}

extern "C" ssize_t map_write(struct user_namespace *ns, const struct cred *opener,
			     const char __user *buf, size_t count, loff_t *ppos, int cap_setid,
			     struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
	MutexGuard guard(userns_state_mutex);
	return map_write_locked(ns, opener, count, ppos, cap_setid, map, parent_map,
				[buf](char *kbuf, size_t n) -> ssize_t {
					return copy_from_user(kbuf, buf, n) ? -EFAULT : 0;
				});
}

// The same from kernel memory (for kernel callers and tests).
extern "C" ssize_t map_write_kernel(struct user_namespace *ns, const struct cred *opener,
				    const char *text, size_t count, loff_t *ppos, int cap_setid,
				    struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
	MutexGuard guard(userns_state_mutex);
	return map_write_locked(ns, opener, count, ppos, cap_setid, map, parent_map,
				[text](char *kbuf, size_t n) -> ssize_t {
					memcpy(kbuf, text, n);
					return 0;
				});
}

// The checks of the map files before the write: the initial namespace's
// maps are fixed, and only the namespace itself or its parent may write.
static ssize_t id_map_write(struct user_namespace *ns, const struct cred *opener,
			    const char __user *buf, size_t size, loff_t *ppos, int cap_setid,
			    struct uid_gid_map *map, struct uid_gid_map *parent_map)
{
	if (!ns->parent)
		return -EPERM;
	if (opener->user_ns != ns && opener->user_ns != ns->parent)
		return -EPERM;
	return map_write(ns, opener, buf, size, ppos, cap_setid, map, parent_map);
}

extern "C" ssize_t proc_uid_map_write(struct user_namespace *ns, const struct cred *opener,
				      const char __user *buf, size_t size, loff_t *ppos)
{
	return id_map_write(ns, opener, buf, size, ppos, CAP_SETUID, &ns->uid_map,
			    ns->parent ? &ns->parent->uid_map : nullptr);
}

extern "C" ssize_t proc_gid_map_write(struct user_namespace *ns, const struct cred *opener,
				      const char __user *buf, size_t size, loff_t *ppos)
{
	return id_map_write(ns, opener, buf, size, ppos, CAP_SETGID, &ns->gid_map,
			    ns->parent ? &ns->parent->gid_map : nullptr);
}

extern "C" ssize_t proc_projid_map_write(struct user_namespace *ns, const struct cred *opener,
					 const char __user *buf, size_t size, loff_t *ppos)
{
	// No capability guards project IDs.
	return id_map_write(ns, opener, buf, size, ppos, -1, &ns->projid_map,
			    ns->parent ? &ns->parent->projid_map : nullptr);
}

// "allow" or "deny", then only blanks.
static int parse_setgroups(const char *kbuf, size_t count, bool *allow)
{
	size_t word;
	if (count >= 5 && memcmp(kbuf, "allow", 5) == 0) {
		*allow = true;
		word = 5;
	} else if (count >= 4 && memcmp(kbuf, "deny", 4) == 0) {
		*allow = false;
		word = 4;
	} else {
		return -EINVAL;
	}
	for (size_t i = word; i < count; i++) {
		char c = kbuf[i];
		if (c != ' ' && c != '\t' && c != '\n' && c != '\v' && c != '\f' && c != '\r')
			return -EINVAL;
	}
	return 0;
}

template <typename CopyIn>
static ssize_t setgroups_write(struct user_namespace *ns, size_t count, loff_t *ppos, CopyIn copy_in)
{
	char kbuf[8];
	if (*ppos != 0 || count >= sizeof(kbuf))
		return -EINVAL;
	if (copy_in(kbuf, count))
		return -EFAULT;
	bool allow;
	if (parse_setgroups(kbuf, count, &allow))
		return -EINVAL;
	MutexGuard guard(userns_state_mutex);
	if (allow) {
		// Once denied, setgroups stays denied.
		if (!(ns->flags & USERNS_SETGROUPS_ALLOWED))
			return -EPERM;
	} else {
		// An unprivileged gid map may already rely on the denial.
		if (ns->gid_map.nr_extents != 0)
			return -EPERM;
		ns->flags &= ~USERNS_SETGROUPS_ALLOWED;
	}
	*ppos = static_cast<loff_t>(count);
	return static_cast<ssize_t>(count);
}

extern "C" ssize_t proc_setgroups_write(struct user_namespace *ns, const char __user *buf,
					size_t count, loff_t *ppos)
{
	return setgroups_write(ns, count, ppos, [buf](char *kbuf, size_t n) {
		return copy_from_user(kbuf, buf, n) != 0;
	});
}

extern "C" ssize_t proc_setgroups_write_kernel(struct user_namespace *ns, const char *text,
					       size_t count, loff_t *ppos)
{
	return setgroups_write(ns, count, ppos, [text](char *kbuf, size_t n) {
		memcpy(kbuf, text, n);
		return false;
	});
}

// Namespace-file operations.
static void *userns_get(struct task_struct *task)
{
	RcuReadGuard guard;
	return get_user_ns(__task_cred(task)->user_ns);
}

static void userns_put(void *ns)
{
	put_user_ns(static_cast<struct user_namespace *>(ns));
}

static int userns_install(struct nsproxy *, void *new_ns)
{
	auto *user_ns = static_cast<struct user_namespace *>(new_ns);
	// Entering one's own namespace again would grant full capabilities.
	if (user_ns == current_user_ns())
		return -EINVAL;
	// A threaded process cannot change namespace under its threads.
	if (current->mm && atomic_read(&current->mm->mm_users) > 1)
		return -EINVAL;
	// The new capabilities must not reach the root and working directory
	// of tasks that stay in the old namespace.
	if (current->fs && current->fs->users > 1)
		return -EINVAL;
	if (!ns_capable(user_ns, CAP_SYS_ADMIN))
		return -EPERM;
	struct cred *cred = prepare_creds();
	if (!cred)
		return -ENOMEM;
	put_user_ns(cred->user_ns);
	set_cred_user_ns(cred, get_user_ns(user_ns));
	return commit_creds(cred);
}

static unsigned int userns_inum(void *ns)
{
	return static_cast<struct user_namespace *>(ns)->proc_inum;
}

extern "C" const struct proc_ns_operations userns_operations = {
	.name = "user",
	.type = static_cast<int>(CLONE_NEWUSER),
	.get = userns_get,
	.put = userns_put,
	.install = userns_install,
	.inum = userns_inum,
};

static int __init user_namespaces_init(void)
{
	user_ns_cachep = kmem_cache_create("user_namespace", sizeof(struct user_namespace), 8,
					   SLAB_PANIC, nullptr);
	return 0;
}
subsys_initcall(user_namespaces_init);

// ------------------------------------------------------------ the map files

// The reader of a namespace's map sees the lower ids in its own namespace,
// or in the parent when it reads its own namespace's map.
template <typename Lower>
static int show_map_extent(struct seq_file *seq, void *v, Lower lower_id)
{
	auto *ns = static_cast<struct user_namespace *>(seq->private_);
	auto *extent = static_cast<struct uid_gid_extent *>(v);
	struct user_namespace *lower_ns = seq->user_ns;
	if (lower_ns == ns && lower_ns->parent)
		lower_ns = lower_ns->parent;
	seq_printf(seq, "%10u %10u %10u\n", extent->first, lower_id(lower_ns, extent->lower_first), extent->count);
	return 0;
}

static int uid_m_show(struct seq_file *seq, void *v)
{
	return show_map_extent(seq, v, [](struct user_namespace *to, u32 id) {
		return static_cast<u32>(from_kuid(to, KUIDT_INIT(id)));
	});
}

static int gid_m_show(struct seq_file *seq, void *v)
{
	return show_map_extent(seq, v, [](struct user_namespace *to, u32 id) {
		return static_cast<u32>(from_kgid(to, KGIDT_INIT(id)));
	});
}

static int projid_m_show(struct seq_file *seq, void *v)
{
	return show_map_extent(seq, v, [](struct user_namespace *to, u32 id) {
		return static_cast<u32>(from_kprojid(to, KPROJIDT_INIT(id)));
	});
}

template <struct uid_gid_map user_namespace::*Map>
static void *map_start(struct seq_file *seq, loff_t *ppos)
{
	auto *ns = static_cast<struct user_namespace *>(seq->private_);
	const struct uid_gid_map *map = &(ns->*Map);
	loff_t pos = *ppos;
	u32 extents = __atomic_load_n(&map->nr_extents, __ATOMIC_ACQUIRE);
	if (pos < 0 || pos >= static_cast<loff_t>(extents))
		return nullptr;
	return const_cast<struct uid_gid_extent *>(&map->extent[pos]);
}

template <struct uid_gid_map user_namespace::*Map>
static void *m_next(struct seq_file *seq, void *, loff_t *pos)
{
	(*pos)++;
	return map_start<Map>(seq, pos);
}

static void m_stop(struct seq_file *, void *) {}

static void *uid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return map_start<&user_namespace::uid_map>(seq, ppos);
}

static void *gid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return map_start<&user_namespace::gid_map>(seq, ppos);
}

static void *projid_m_start(struct seq_file *seq, loff_t *ppos)
{
	return map_start<&user_namespace::projid_map>(seq, ppos);
}

extern "C" const struct seq_operations proc_uid_seq_operations = {
	uid_m_start, m_stop, m_next<&user_namespace::uid_map>, uid_m_show};
extern "C" const struct seq_operations proc_gid_seq_operations = {
	gid_m_start, m_stop, m_next<&user_namespace::gid_map>, gid_m_show};
extern "C" const struct seq_operations proc_projid_seq_operations = {
	projid_m_start, m_stop, m_next<&user_namespace::projid_map>, projid_m_show};

extern "C" int proc_setgroups_show(struct seq_file *seq, void *)
{
	auto *ns = static_cast<struct user_namespace *>(seq->private_);
	// The file shows the flag alone: a namespace whose group map is not
	// yet written still allows setgroups once it is, so it reads "allow"
	// (userns_may_setgroups also asks for the map).
	bool allowed;
	{
		MutexGuard guard(userns_state_mutex);
		allowed = ns->flags & USERNS_SETGROUPS_ALLOWED;
	}
	seq_printf(seq, "%s\n", allowed ? "allow" : "deny");
	return 0;
}
