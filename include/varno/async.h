// Asynchronous function calls: slow, independent start-up steps run in
// parallel on the unbound system work queue, each numbered by a cookie
// from one counter, and callers wait for every call below a cookie.
#pragma once

#include <varno/list.h>
#include <varno/types.h>

typedef u64 async_cookie_t;
typedef void (*async_func_t)(void *data, async_cookie_t cookie);

// A named group of calls. A registered domain's calls are also waited for
// by async_synchronize_full; an exclusive one's are not.
struct async_domain {
	// Unfinished calls in cookie order; async_lock.
	struct list_head pending;
	unsigned registered : 1;
};

#define ASYNC_DOMAIN(_name) struct async_domain _name = {LIST_HEAD_INIT(_name.pending), 1}
#define ASYNC_DOMAIN_EXCLUSIVE(_name) struct async_domain _name = {LIST_HEAD_INIT(_name.pending), 0}

extern "C" {
// A call that cannot be queued (no memory, or too many pending) runs in
// the caller before this returns.
async_cookie_t async_schedule(async_func_t func, void *data);
// The same, but a call that cannot be queued is not made at all: 0 then,
// and the caller must run it some other way. For a caller that holds
// what the call needs, or that the call would wait for.
async_cookie_t async_try_schedule(async_func_t func, void *data);
async_cookie_t async_schedule_domain(async_func_t func, void *data, struct async_domain *domain);
// These sleep.
void async_synchronize_full(void);
void async_synchronize_full_domain(struct async_domain *domain);
void async_synchronize_cookie(async_cookie_t cookie);
// A null domain means every registered domain.
void async_synchronize_cookie_domain(async_cookie_t cookie, struct async_domain *domain);
void async_unregister_domain(struct async_domain *domain);
bool current_is_async(void);

// Test hook: while set, no call can be queued, as if memory ran out.
extern bool async_fail_queueing;
}
