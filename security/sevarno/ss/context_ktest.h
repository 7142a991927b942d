// A policy of a test's own, built from a description by the test policy
// writer and read into a private database and SID table that the active
// policy never sees. Freed when the holder goes out of scope.
#pragma once

#include <varno/slab.h>
#include <varno/string.h>

#include "../../../tests/user/sevarno_policy.h"
#include "avtab.h"
#include "policydb.h"
#include "sidtab.h"

class private_policy {
public:
	explicit private_policy(const struct svp_policy *desc)
	{
		constexpr size_t cap = 64 * 1024;
		char *image = static_cast<char *>(kzalloc(cap, GFP_KERNEL));
		p_ = static_cast<struct policydb *>(kzalloc(sizeof(*p_), GFP_KERNEL));
		s_ = static_cast<struct sidtab *>(kzalloc(sizeof(*s_), GFP_KERNEL));
		if (!image || !p_ || !s_) {
			kfree(image);
			return;
		}
		struct svp_result r = svp_write(desc, image, cap);
		error_ = r.status == SVP_OK ? 0 : -EINVAL;
		if (!error_) {
			// Rule nodes come from their cache, made by the first load;
			// a private read may come first. A failed read destroys the
			// database itself.
			avtab_cache_init();
			struct policy_file fp = {image, r.len};
			error_ = policydb_read(p_, &fp);
			read_ = !error_;
		}
		if (!error_) {
			error_ = policydb_load_isids(p_, s_);
			sidtab_ready_ = !error_;
		}
		kfree(image);
	}
	~private_policy()
	{
		if (sidtab_ready_)
			sidtab_destroy(s_);
		if (read_)
			policydb_destroy(p_);
		kfree(s_);
		kfree(p_);
	}
	private_policy(const private_policy &) = delete;
	private_policy &operator=(const private_policy &) = delete;

	// 0 when the policy was built, read and its initial SIDs loaded.
	int error() const { return error_; }
	struct policydb *db() { return p_; }
	struct sidtab *sids() { return s_; }

private:
	struct policydb *p_ = nullptr;
	struct sidtab *s_ = nullptr;
	int error_ = -ENOMEM;
	bool read_ = false;
	bool sidtab_ready_ = false;
};
