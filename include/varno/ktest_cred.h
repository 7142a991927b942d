// Credentials for the in-kernel tests that check what a caller without
// privilege is refused.
#pragma once

#include <varno/capability.h>
#include <varno/cred.h>

// Runs the body as a caller without capabilities; its user stays. Without
// memory for the credentials the body does not run, which the caller sees
// in what the body was to set.
template <typename Body>
void ktest_without_capabilities(Body &&body)
{
	struct cred *c = prepare_creds();
	if (!c)
		return;
	c->cap_effective = CAP_EMPTY_SET;
	const struct cred *old = override_creds(c);
	body();
	revert_creds(old);
	put_cred(c);
}
