// Helpers of the in-kernel tests of file mediation, domains and the task
// context: a profile loaded through the policy loader for the length of a
// test, and the accept words of the file rules the tests write.
#pragma once

#include <varno/ktest.h>
#include <varno/sprintf.h>
#include <varno/string.h>

#include "file_rules.h"
#include "policy.h"
#include "policy_ktest_builder.h"
#include "policy_unpack.h"

namespace file_domain_ktest {

// An accept word granting old-style permission bits to owner and others.
constexpr u32 both(u32 old) { return (old & 0x3FFF) | (old & 0x3FFF) << 14; }
// Old-style bits: exec 0x1, write 0x2, read 0x4, append 0x8, link 0x10,
// lock or link subset 0x20, mmap 0x40.
inline constexpr u32 R = 0x4, W = 0x2, X = 0x1, L = 0x10, K = 0x20;
// Exec index of an old half: inherit 0x200, unsafe 0x100, name type 2.
inline constexpr u32 IX = 0x200;
inline constexpr u32 PX_NAME = 2u << 10;

// Profiles loaded for one test (one stream, in order: parents before their
// hats), removed again at the end with their hats.
class loaded_policy {
public:
	explicit loaded_policy(const policy_ktest_builder::profile_desc *profiles, size_t n, const char *ns = nullptr)
		: first_(profiles[0].name), ns_(ns)
	{
		policy_ktest_builder::stream s(1 << 17);
		s.header(5, ns);
		for (size_t i = 0; i < n; i++)
			s.profile_body(profiles[i]);
		if (s.ok())
			loaded_ = aa_replace_profiles(s.data(), s.size(), false) == static_cast<ssize_t>(s.size());
	}
	~loaded_policy()
	{
		if (!loaded_)
			return;
		char name[256];
		if (ns_)
			snprintf(name, sizeof(name), ":%s:", ns_);
		else
			snprintf(name, sizeof(name), "%s", first_);
		aa_remove_profiles(name, strlen(name));
	}
	loaded_policy(const loaded_policy &) = delete;
	loaded_policy &operator=(const loaded_policy &) = delete;

	bool ok() const { return loaded_; }

	// The counted profile of that name in the policy's namespace.
	struct aa_profile *find(const char *name) const
	{
		struct aa_namespace *ns = ns_ ? aa_find_namespace(root_ns, ns_) : aa_get_namespace(root_ns);
		if (!ns)
			return nullptr;
		struct aa_profile *p = aa_lookup_profile(ns, name);
		aa_put_namespace(ns);
		return p;
	}

private:
	const char *first_;
	const char *ns_;
	bool loaded_ = false;
};

// A counted profile put at scope exit.
struct held_profile {
	struct aa_profile *p;
	explicit held_profile(struct aa_profile *profile) : p(profile) {}
	held_profile(const held_profile &) = delete;
	held_profile &operator=(const held_profile &) = delete;
	~held_profile() { aa_put_profile(p); }
};

} // namespace file_domain_ktest
