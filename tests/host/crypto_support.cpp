// Stand-ins for the services the crypto API reaches: module requests that
// are recorded and fail, completions that never need to sleep (everything
// here finishes in the caller), whole pages from the C library, and an
// entropy pool of counting bytes.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "crypto_support.h"

struct completion;
struct task_struct;

namespace crypto_host {
std::vector<std::string> module_requests;
int pages_to_refuse;
} // namespace crypto_host

// The completion's layout (<varno/completion.h>): its count comes first.
struct host_completion {
	unsigned int done;
};

extern "C" {
// The crypto work queue: requests here never wait for one another, so no
// generator ever queues work on it.
struct workqueue_struct *kcrypto_wq;

int __request_module(bool, const char *fmt, ...)
{
	char buf[256];
	va_list ap;
	va_start(ap, fmt);
	std::vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	crypto_host::module_requests.emplace_back(buf);
	return -2; // -ENOENT
}

void complete(struct completion *x)
{
	reinterpret_cast<host_completion *>(x)->done++;
}

void complete_all(struct completion *x)
{
	reinterpret_cast<host_completion *>(x)->done += 0x7fffffffU;
}

// Nothing runs concurrently with a host test: a wait for an event that has
// not happened would never end.
void wait_for_completion(struct completion *x)
{
	auto *c = reinterpret_cast<host_completion *>(x);
	if (!c->done) {
		std::fprintf(stderr, "host test waits for a completion nobody will signal\n");
		std::abort();
	}
	c->done--;
}

int wait_for_completion_interruptible(struct completion *x)
{
	wait_for_completion(x);
	return 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	wait_for_completion(x);
	return timeout ? static_cast<long>(timeout) : 1;
}

int _cond_resched(void)
{
	return 0;
}

void schedule(void)
{
	std::fprintf(stderr, "host test would sleep\n");
	std::abort();
}

void get_random_bytes(void *buf, int nbytes)
{
	static unsigned char next;
	auto *p = static_cast<unsigned char *>(buf);
	for (int i = 0; i < nbytes; i++)
		p[i] = next++;
}

unsigned long __get_free_pages(unsigned int, unsigned int order)
{
	if (crypto_host::pages_to_refuse > 0) {
		crypto_host::pages_to_refuse--;
		return 0;
	}
	return reinterpret_cast<unsigned long>(std::aligned_alloc(4096, 4096UL << order));
}

void free_pages(unsigned long addr, unsigned int)
{
	std::free(reinterpret_cast<void *>(addr));
}

char __lock_text_start[1], __lock_text_end[1];
int console_printk[4] = {7, 4, 1, 7};
}

// The task the crypto code runs as: one with a thread record, so that its
// signal checks read a pending set that stays empty.
#include "kapi_rename_on.h"
#include <varno/sched.h>
#include "kapi_rename_off.h"
namespace {
struct thread_info crypto_thread;
struct task_struct crypto_task;
struct task_struct *make_crypto_task()
{
	crypto_task.stack = &crypto_thread;
	crypto_thread.task = &crypto_task;
	return &crypto_task;
}
} // namespace
struct task_struct *current_task = make_crypto_task();
