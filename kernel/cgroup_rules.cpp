// The pure rules of control groups (see <varno/cgroup_rules.h>).
#include <varno/cgroup_rules.h>
#include <varno/errno.h>
#include <varno/sort.h>
#include <varno/string.h>

namespace {

bool token_is(const char *tok, size_t len, const char *word)
{
	return strlen(word) == len && !memcmp(tok, word, len);
}

bool prefix_is(const char *tok, size_t len, const char *word)
{
	size_t n = strlen(word);
	return len >= n && !memcmp(tok, word, n);
}

constexpr bool name_char(char c)
{
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
	       c == '-' || c == '_';
}

int cmp_pid(const void *a, const void *b)
{
	return *static_cast<const pid_t *>(a) - *static_cast<const pid_t *>(b);
}

int cmp_fried(const void *a, const void *b)
{
	return cgroup_pid_fry(*static_cast<const pid_t *>(a), true) -
	       cgroup_pid_fry(*static_cast<const pid_t *>(b), true);
}

} // namespace

extern "C" int cgroup_parse_options(const char *data, const struct cgroup_option_subsys *subsys,
				    struct cgroup_sb_opts *opts)
{
	*opts = {};
	bool all = false;
	bool one_ss = false;
	const char *p = data ? data : "";
	// An absent option string has no items at all; a present one, even
	// an empty one, is made of items.
	bool items = data != nullptr && *data;
	while (items) {
		const char *end = strchr(p, ',');
		size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
		const char *tok = p;
		if (!len)
			return -EINVAL;
		if (token_is(tok, len, "none")) {
			opts->none = true;
		} else if (token_is(tok, len, "all")) {
			if (one_ss)
				return -EINVAL;
			all = true;
		} else if (token_is(tok, len, "__DEVEL__sane_behavior")) {
			opts->flags |= CGRP_ROOT_SANE_BEHAVIOR;
		} else if (token_is(tok, len, "noprefix")) {
			opts->flags |= CGRP_ROOT_NOPREFIX;
		} else if (token_is(tok, len, "clone_children")) {
			opts->cpuset_clone_children = true;
		} else if (token_is(tok, len, "xattr")) {
			opts->flags |= CGRP_ROOT_XATTR;
		} else if (prefix_is(tok, len, "release_agent=")) {
			if (opts->release_agent)
				return -EINVAL;
			size_t n = len - 14;
			opts->release_agent = tok + 14;
			opts->release_agent_len = n > CGROUP_RELEASE_AGENT_MAX ? CGROUP_RELEASE_AGENT_MAX : n;
		} else if (prefix_is(tok, len, "name=")) {
			size_t n = len - 5;
			if (!n)
				return -EINVAL;
			for (size_t i = 0; i < n; i++) {
				if (!name_char(tok[5 + i]))
					return -EINVAL;
			}
			if (opts->name)
				return -EINVAL;
			opts->name = tok + 5;
			opts->name_len = n > CGROUP_ROOT_NAME_MAX ? CGROUP_ROOT_NAME_MAX : n;
		} else {
			int i;
			for (i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
				if (!token_is(tok, len, subsys[i].name))
					continue;
				if (!subsys[i].enabled)
					return -ENOENT;
				if (all)
					return -EINVAL;
				opts->subsys_mask |= 1U << i;
				one_ss = true;
				break;
			}
			if (i == CGROUP_SUBSYS_COUNT)
				return -ENOENT;
		}
		if (!end)
			break;
		p = end + 1;
	}

	unsigned int enabled_mask = 0;
	for (int i = 0; i < CGROUP_SUBSYS_COUNT; i++) {
		if (subsys[i].enabled)
			enabled_mask |= 1U << i;
	}
	if (opts->flags & CGRP_ROOT_SANE_BEHAVIOR) {
		opts->sane_warning = true;
		if ((opts->flags & (CGRP_ROOT_NOPREFIX | CGRP_ROOT_XATTR)) || opts->cpuset_clone_children ||
		    opts->release_agent ||
		    opts->name) {
			opts->sane_conflict = true;
			return -EINVAL;
		}
	} else {
		if (all || (!one_ss && !opts->none && !opts->name))
			opts->subsys_mask = enabled_mask;
		if (!opts->subsys_mask && !opts->name)
			return -EINVAL;
	}
	// Only the cpuset controller's files keep their meaning without the
	// controller's prefix.
	if ((opts->flags & CGRP_ROOT_NOPREFIX) && (opts->subsys_mask & ~(1U << cpuset_cgrp_id)))
		return -EINVAL;
	if (opts->subsys_mask && opts->none)
		return -EINVAL;
	return 0;
}

extern "C" pid_t cgroup_pid_fry(pid_t pid, bool sane)
{
	if (!sane)
		return pid;
	unsigned int v = static_cast<unsigned int>(pid);
	return static_cast<pid_t>(((v & 0x55555555U) << 1) | ((v >> 1) & 0x55555555U));
}

extern "C" int cgroup_pidlist_order(pid_t *list, int length, bool fried, bool procs)
{
	if (length <= 0)
		return 0;
	sort(list, static_cast<size_t>(length), sizeof(pid_t), fried ? cmp_fried : cmp_pid, nullptr);
	if (!procs)
		return length;
	int dest = 1;
	for (int src = 1; src < length; src++) {
		if (list[src] != list[src - 1])
			list[dest++] = list[src];
	}
	return dest;
}
