// The server's Fast Open key: a 128-bit AES key from which cookies are
// made, published to readers through an RCU pointer. Fast Open itself is
// not offered yet (listeners keep no Fast Open queue), so only the key and
// its settings file exist; cookies are made from this context once it is.
#include <varno/crypto.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/random.h>
#include <varno/rcupdate.h>
#include <varno/slab.h>
#include <varno/spinlock.h>
#include <varno/string.h>
#include <varno/tcp.h>

extern "C" {

// Replaced under tcp_fastopen_ctx_lock, read under RCU.
struct tcp_fastopen_context *tcp_fastopen_ctx;
DEFINE_SPINLOCK(tcp_fastopen_ctx_lock);

void tcp_fastopen_ctx_free(struct rcu_head *head)
{
	struct tcp_fastopen_context *ctx = container_of(head, struct tcp_fastopen_context, rcu);
	crypto_free_cipher(ctx->tfm);
	kfree(ctx);
}

int tcp_fastopen_reset_cipher(void *key, unsigned int len)
{
	auto *ctx = static_cast<struct tcp_fastopen_context *>(kmalloc(sizeof(struct tcp_fastopen_context), GFP_KERNEL));
	if (!ctx)
		return -ENOMEM;
	ctx->tfm = crypto_alloc_cipher("aes", 0, 0);
	if (IS_ERR(ctx->tfm)) {
		const int err = static_cast<int>(PTR_ERR(ctx->tfm));
		pr_err("TCP: TFO aes cipher alloc error: %d\n", err);
		kfree(ctx);
		return err;
	}
	if (const int err = crypto_cipher_setkey(ctx->tfm, static_cast<const u8 *>(key), len)) {
		pr_err("TCP: TFO cipher key error: %d\n", err);
		crypto_free_cipher(ctx->tfm);
		kfree(ctx);
		return err;
	}
	memcpy(ctx->key, key, len < TCP_FASTOPEN_KEY_LENGTH ? len : TCP_FASTOPEN_KEY_LENGTH);

	struct tcp_fastopen_context *previous;
	{
		SpinLockGuard guard(tcp_fastopen_ctx_lock);
		previous = rcu_dereference_protected(tcp_fastopen_ctx, true);
		rcu_assign_pointer(tcp_fastopen_ctx, ctx);
	}
	// Readers still holding the old context finish with it first.
	if (previous)
		call_rcu(&previous->rcu, tcp_fastopen_ctx_free);
	return 0;
}
EXPORT_SYMBOL(tcp_fastopen_reset_cipher);

void tcp_fastopen_init_key_once(bool publish)
{
	static u8 key[TCP_FASTOPEN_KEY_LENGTH];
	static bool filled;
	static DEFINE_SPINLOCK(key_lock);
	bool filled_now = false;
	{
		// Cookie making will ask from softirq context.
		SpinLockBhGuard guard(key_lock);
		if (!filled) {
			get_random_bytes(key, sizeof(key));
			filled = true;
			filled_now = true;
		}
	}
	// Only the caller that filled the key installs it; one that arrives
	// while the cipher is being built finds no context yet.
	if (filled_now && publish)
		tcp_fastopen_reset_cipher(key, sizeof(key));
}

void tcp_fastopen_get_key(u8 key[TCP_FASTOPEN_KEY_LENGTH])
{
	RcuReadGuard guard;
	const struct tcp_fastopen_context *ctx = rcu_dereference(tcp_fastopen_ctx);
	if (ctx)
		memcpy(key, ctx->key, TCP_FASTOPEN_KEY_LENGTH);
	else
		memset(key, 0, TCP_FASTOPEN_KEY_LENGTH);
}

} // extern "C"
