// /proc/keys (the keys the reader may view) and /proc/key-users (the
// owners' quota records), and the /proc/sys/kernel/keys limits.
#include "internal.h"

#include <varno/lockdep.h>
#include <varno/seq_file_fops.h>
#include <varno/sprintf.h>

#include <varno/cred.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/panic.h>
#include <varno/proc_fs.h>
#include <varno/seq_file.h>
#include <varno/sysctl.h>
#include <varno/user_namespace.h>

namespace {

// ---------------------------------------------------------------- /proc/keys

// The first key at or after serial `from` whose owner the reader's
// namespace maps. key_serial_lock held.
struct key *key_at_or_after_locked(struct seq_file *m, key_serial_t from)
{
	lockdep_assert_held(&key_serial_lock);
	struct rb_node *n = key_serial_tree.rb_node, *best = nullptr;
	while (n) {
		auto *key = rb_entry(n, struct key, serial_node);
		if (key->serial >= from) {
			best = n;
			n = n->rb_left;
		} else {
			n = n->rb_right;
		}
	}
	for (; best; best = rb_next(best)) {
		auto *key = rb_entry(best, struct key, serial_node);
		if (kuid_has_mapping(m->user_ns, key->user->uid))
			return key;
	}
	return nullptr;
}

void *proc_keys_start(struct seq_file *m, loff_t *pos)
{
	// Taken here and handed to proc_keys_stop: the iterator holds it across
	// a whole read chunk, so no guard scope fits.
	spin_lock(&key_serial_lock);
	if (*pos > 0x7fffffff)
		return nullptr;
	struct key *key = key_at_or_after_locked(m, static_cast<key_serial_t>(*pos));
	if (key)
		*pos = key->serial;
	return key;
}

void *proc_keys_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *key = static_cast<struct key *>(v);
	if (key->serial == 0x7fffffff) {
		*pos = 0x80000000LL;
		return nullptr;
	}
	struct key *next = key_at_or_after_locked(m, key->serial + 1);
	*pos = next ? next->serial : 0x80000000LL;
	return next;
}

void proc_keys_stop(struct seq_file *, void *)
{
	spin_unlock(&key_serial_lock); // taken by proc_keys_start
}

int proc_keys_show(struct seq_file *m, void *v)
{
	auto *key = static_cast<struct key *>(v);
	key_ref_t key_ref = make_key_ref(key, false);
	const struct cred *cred = current_cred();

	if (key->perm & KEY_POS_VIEW) {
		struct keyring_search_context ctx = {};
		ctx.index_key = key->index_key;
		ctx.cred = cred;
		ctx.match = lookup_user_key_possessed;
		ctx.match_data = key;
		ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_NO_UPDATE_TIME;
		key_ref_t skey_ref = search_my_process_keyrings(&ctx);
		if (!IS_ERR(skey_ref)) {
			key_ref_put(skey_ref);
			key_ref = make_key_ref(key, true);
		}
	}
	if (key_task_permission(key_ref, cred, KEY_NEED_VIEW) < 0)
		return 0;

	char xbuf[16];
	long now = key_now();
	long expiry = key->expiry;
	if (expiry == 0) {
		snprintf(xbuf, sizeof(xbuf), "perm");
	} else if (now >= expiry) {
		snprintf(xbuf, sizeof(xbuf), "expd");
	} else {
		unsigned long t = static_cast<unsigned long>(expiry - now);
		if (t < 60)
			snprintf(xbuf, sizeof(xbuf), "%lus", t);
		else if (t < 60 * 60)
			snprintf(xbuf, sizeof(xbuf), "%lum", t / 60);
		else if (t < 60 * 60 * 24)
			snprintf(xbuf, sizeof(xbuf), "%luh", t / (60 * 60));
		else if (t < 60 * 60 * 24 * 7)
			snprintf(xbuf, sizeof(xbuf), "%lud", t / (60 * 60 * 24));
		else
			snprintf(xbuf, sizeof(xbuf), "%luw", t / (60 * 60 * 24 * 7));
	}
	auto flag = [key](int bit, char c) { return test_bit(bit, &key->flags) ? c : '-'; };
	seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", key->serial,
		   flag(KEY_FLAG_INSTANTIATED, 'I'), flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
		   flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'), flag(KEY_FLAG_NEGATIVE, 'N'),
		   flag(KEY_FLAG_INVALIDATED, 'i'), atomic_read(&key->usage), xbuf, key->perm,
		   from_kuid_munged(m->user_ns, key->uid), from_kgid_munged(m->user_ns, key->gid),
		   key->type->name);
	if (key->type->describe)
		key->type->describe(key, m);
	seq_putc(m, '\n');
	return 0;
}

const struct seq_operations proc_keys_ops = {proc_keys_start, proc_keys_stop, proc_keys_next, proc_keys_show};

constexpr const struct file_operations &proc_keys_fops = seq_file_fops<&proc_keys_ops>;

// ---------------------------------------------------------------- /proc/key-users

struct rb_node *key_user_first_mapped(struct seq_file *m, struct rb_node *n)
{
	for (; n; n = rb_next(n)) {
		if (kuid_has_mapping(m->user_ns, rb_entry(n, struct key_user, node)->uid))
			return n;
	}
	return nullptr;
}

void *proc_key_users_start(struct seq_file *m, loff_t *pos)
{
	// Handed to proc_key_users_stop, as for /proc/keys.
	spin_lock(&key_user_lock);
	struct rb_node *n = key_user_first_mapped(m, rb_first(&key_user_tree));
	for (loff_t p = *pos; n && p > 0; p--)
		n = key_user_first_mapped(m, rb_next(n));
	return n;
}

void *proc_key_users_next(struct seq_file *m, void *v, loff_t *pos)
{
	(*pos)++;
	return key_user_first_mapped(m, rb_next(static_cast<struct rb_node *>(v)));
}

void proc_key_users_stop(struct seq_file *, void *)
{
	spin_unlock(&key_user_lock); // taken by proc_key_users_start
}

int proc_key_users_show(struct seq_file *m, void *v)
{
	auto *user = rb_entry(static_cast<struct rb_node *>(v), struct key_user, node);
	seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(m->user_ns, user->uid),
		   atomic_read(&user->usage), atomic_read(&user->nkeys), atomic_read(&user->nikeys), user->qnkeys,
		   key_user_maxkeys(user), user->qnbytes, key_user_maxbytes(user));
	return 0;
}

const struct seq_operations proc_key_users_ops = {proc_key_users_start, proc_key_users_stop,
						  proc_key_users_next, proc_key_users_show};

constexpr const struct file_operations &proc_key_users_fops = seq_file_fops<&proc_key_users_ops>;

// ---------------------------------------------------------------- sysctls

int key_sysctl_zero = 0, key_sysctl_one = 1, key_sysctl_max = 2147483647;

constexpr struct ctl_table key_sysctl_entry(const char *name, unsigned *data, int *min)
{
	return {name, data, sizeof(unsigned), 0644, nullptr, proc_dointvec_minmax, nullptr, min, &key_sysctl_max};
}

} // namespace

extern "C" {
struct ctl_table key_sysctls[] = {
	key_sysctl_entry("maxkeys", &key_quota_maxkeys, &key_sysctl_one),
	key_sysctl_entry("maxbytes", &key_quota_maxbytes, &key_sysctl_one),
	key_sysctl_entry("root_maxkeys", &key_quota_root_maxkeys, &key_sysctl_one),
	key_sysctl_entry("root_maxbytes", &key_quota_root_maxbytes, &key_sysctl_one),
	key_sysctl_entry("gc_delay", &key_gc_delay, &key_sysctl_zero),
	{},
};
}

static int __init key_proc_init(void)
{
	if (!proc_create("keys", 0, nullptr, &proc_keys_fops))
		panic("Cannot create /proc/keys\n");
	if (!proc_create("key-users", 0, nullptr, &proc_key_users_fops))
		panic("Cannot create /proc/key-users\n");
	register_sysctl("kernel/keys", key_sysctls);
	return 0;
}
device_initcall(key_proc_init);
