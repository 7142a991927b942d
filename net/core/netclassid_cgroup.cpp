// The network class-id control group: the group's class id, inherited by
// a new group from its parent, given to the sockets of tasks that join.
#include <varno/cls_cgroup.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/fdtable.h>
#include <varno/fs.h>
#include <varno/net.h>
#include <varno/slab.h>
#include <varno/sock.h>

namespace {

struct cgroup_cls_state *css_cls_state(struct cgroup_subsys_state *css)
{
	return css ? container_of(css, struct cgroup_cls_state, css) : nullptr;
}

struct cgroup_subsys_state *cgrp_css_alloc(struct cgroup_subsys_state *)
{
	auto *cs = static_cast<struct cgroup_cls_state *>(kzalloc(sizeof(struct cgroup_cls_state), GFP_KERNEL));
	if (!cs)
		return ERR_PTR<struct cgroup_subsys_state>(-ENOMEM);
	return &cs->css;
}

int cgrp_css_online(struct cgroup_subsys_state *css)
{
	struct cgroup_cls_state *cs = css_cls_state(css);
	if (struct cgroup_cls_state *parent = css_cls_state(css->parent))
		cs->classid = __atomic_load_n(&parent->classid, __ATOMIC_RELAXED);
	return 0;
}

void cgrp_css_free(struct cgroup_subsys_state *css)
{
	kfree(css_cls_state(css));
}

// Descriptor-walk callback: a socket gets the class id; anything else is
// passed over.
int update_classid(const void *v, struct file *file, unsigned int)
{
	int err;
	struct socket *sock = sock_from_file(file, &err);
	if (sock && sock->sk)
		__atomic_store_n(&sock->sk->sk_classid, static_cast<u32>(reinterpret_cast<unsigned long>(v)),
				 __ATOMIC_RELAXED);
	return 0;
}

void cgrp_attach(struct cgroup_subsys_state *css, struct cgroup_taskset *tset)
{
	const u32 classid = __atomic_load_n(&css_cls_state(css)->classid, __ATOMIC_RELAXED);
	const void *v = reinterpret_cast<const void *>(static_cast<unsigned long>(classid));
	for (struct task_struct *p = cgroup_taskset_first(tset); p; p = cgroup_taskset_next(tset)) {
		task_lock(p);
		if (p->files)
			iterate_fd(p->files, 0, update_classid, v);
		task_unlock(p);
	}
}

u64 read_classid(struct cgroup_subsys_state *css, struct cftype *)
{
	return __atomic_load_n(&css_cls_state(css)->classid, __ATOMIC_RELAXED);
}

int write_classid(struct cgroup_subsys_state *css, struct cftype *, u64 value)
{
	__atomic_store_n(&css_cls_state(css)->classid, static_cast<u32>(value), __ATOMIC_RELAXED);
	return 0;
}

constinit struct cftype ss_files[] = {
	{.name = "classid", .read_u64 = read_classid, .write_u64 = write_classid},
	{},
};

} // namespace

extern "C" {

struct cgroup_cls_state *task_cls_state(struct task_struct *p)
{
	return css_cls_state(task_css(p, net_cls_cgrp_id));
}
EXPORT_SYMBOL_GPL(task_cls_state);

constinit struct cgroup_subsys net_cls_cgrp_subsys = {
	.css_alloc = cgrp_css_alloc,
	.css_online = cgrp_css_online,
	.css_free = cgrp_css_free,
	.attach = cgrp_attach,
	.base_cftypes = ss_files,
};

} // extern "C"
