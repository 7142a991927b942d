// The system-wide fast hash: lookup3 unless the architecture offers better.
#include <varno/compiler.h>
#include <varno/export.h>
#include <varno/hash.h>
#include <varno/init.h>
#include <varno/jhash.h>

namespace {

u32 portable_hash(const void *data, u32 len, u32 seed)
{
	return jhash(data, len, seed);
}

u32 portable_hash2(const u32 *data, u32 len, u32 seed)
{
	return jhash2(data, len, seed);
}

} // namespace

// The architecture's hashes are linked only where it has them.
extern "C" __weak void setup_arch_fast_hash(struct fast_hash_ops *ops);

extern "C" {
constinit struct fast_hash_ops arch_hash_ops = {portable_hash, portable_hash2};
}

extern "C" u32 arch_fast_hash(const void *data, u32 len, u32 seed)
{
	return arch_hash_ops.hash(data, len, seed);
}
EXPORT_SYMBOL(arch_fast_hash);

extern "C" u32 arch_fast_hash2(const u32 *data, u32 len, u32 seed)
{
	return arch_hash_ops.hash2(data, len, seed);
}
EXPORT_SYMBOL(arch_fast_hash2);

static int __init hashlib_init(void)
{
	if (setup_arch_fast_hash)
		setup_arch_fast_hash(&arch_hash_ops);
	return 0;
}
early_initcall(hashlib_init);
