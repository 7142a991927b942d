// In-kernel tests: enforcing mode for one scope.
#pragma once

#include "avc.h"
#include "../hooks.h"

namespace sevarno_ktest {

// Enforcing mode for one scope, with the cache emptied on both edges so
// that no decision granted in permissive mode carries over.
class Enforcing {
public:
	Enforcing() : saved_(sevarno_enforcing)
	{
		sevarno_enforcing = 1;
		avc_ss_reset(avc_policy_seqno());
	}
	~Enforcing()
	{
		sevarno_enforcing = saved_;
		avc_ss_reset(avc_policy_seqno());
	}
	Enforcing(const Enforcing &) = delete;
	Enforcing &operator=(const Enforcing &) = delete;

private:
	int saved_;
};

} // namespace sevarno_ktest
