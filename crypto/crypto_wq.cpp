// The work queue "crypto": safe during memory reclaim, its items
// processor-intensive, at most one of them active per processor.
#include <crypto/crypto_wq.h>

#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/workqueue.h>

struct workqueue_struct *kcrypto_wq;
EXPORT_SYMBOL_GPL(kcrypto_wq);

extern "C" int __init crypto_wq_init(void)
{
	kcrypto_wq = alloc_workqueue("crypto", WQ_MEM_RECLAIM | WQ_CPU_INTENSIVE, 1);
	return kcrypto_wq ? 0 : -ENOMEM;
}
subsys_initcall(crypto_wq_init);

extern "C" void crypto_wq_exit(void)
{
	destroy_workqueue(kcrypto_wq);
	kcrypto_wq = nullptr;
}
