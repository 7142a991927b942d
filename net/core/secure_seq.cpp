// Initial sequence numbers and ephemeral-port search offsets that an
// outside observer cannot predict: one MD5 compression of the connection's
// addresses and ports under a boot-time random key, plus a fine clock for
// sequence numbers so that successive connections of one tuple move on.
#include <varno/cryptohash.h>
#include <varno/export.h>
#include <varno/net.h>
#include <varno/random.h>
#include <varno/tcp.h>
#include <varno/timekeeping.h>

namespace {

constexpr int NET_SECRET_WORDS = MD5_MESSAGE_BYTES / 4;
// The key: random per boot, filled on first use and never changed or shown.
u32 net_secret[NET_SECRET_WORDS];

// Fills the key once, whoever asks first; concurrent first users wait for
// the fill inside the one-time service.
void net_secret_init()
{
	net_get_random_once(net_secret, sizeof(net_secret));
}

// The clock term: real time in units of 64 ns.
u32 seq_scale(u32 seq)
{
	return seq + static_cast<u32>(ktime_to_ns(ktime_get_real()) >> 6);
}

// One compression of the key block into a state of four words.
void hash_with_key(u32 *state)
{
	md5_transform(state, net_secret);
}

// The IPv6 block: key words 0-3 plus the destination, word 4 plus extra.
void hash_v6(u32 *state, const u32 *daddr, u32 extra)
{
	u32 block[NET_SECRET_WORDS];
	for (int i = 0; i < 4; i++)
		block[i] = net_secret[i] + daddr[i];
	block[4] = net_secret[4] + extra;
	for (int i = 5; i < NET_SECRET_WORDS; i++)
		block[i] = net_secret[i];
	md5_transform(state, block);
}

} // namespace

extern "C" {

u32 secure_tcp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	net_secret_init();
	u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, (static_cast<u32>(sport) << 16) + dport, net_secret[15]};
	hash_with_key(hash);
	return seq_scale(hash[0]);
}
EXPORT_SYMBOL_GPL(secure_tcp_sequence_number);

u32 secure_ipv4_port_ephemeral(u32 saddr, u32 daddr, u16 dport)
{
	net_secret_init();
	u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, dport ^ net_secret[14], net_secret[15]};
	hash_with_key(hash);
	return hash[0];
}
EXPORT_SYMBOL_GPL(secure_ipv4_port_ephemeral);

u64 secure_dccp_sequence_number(u32 saddr, u32 daddr, u16 sport, u16 dport)
{
	net_secret_init();
	u32 hash[MD5_DIGEST_WORDS] = {saddr, daddr, (static_cast<u32>(sport) << 16) + dport, net_secret[15]};
	hash_with_key(hash);
	const u64 seq = hash[0] | (static_cast<u64>(hash[1]) << 32);
	return (seq + static_cast<u64>(ktime_to_ns(ktime_get_real()))) & ((u64{1} << 48) - 1);
}
EXPORT_SYMBOL(secure_dccp_sequence_number);

u32 secure_tcpv6_sequence_number(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport)
{
	net_secret_init();
	u32 hash[MD5_DIGEST_WORDS] = {saddr[0], saddr[1], saddr[2], saddr[3]};
	hash_v6(hash, daddr, (static_cast<u32>(sport) << 16) + dport);
	return seq_scale(hash[0]);
}
EXPORT_SYMBOL(secure_tcpv6_sequence_number);

u32 secure_ipv6_port_ephemeral(const u32 *saddr, const u32 *daddr, u16 dport)
{
	net_secret_init();
	u32 hash[MD5_DIGEST_WORDS] = {saddr[0], saddr[1], saddr[2], saddr[3]};
	hash_v6(hash, daddr, dport);
	return hash[0];
}
EXPORT_SYMBOL(secure_ipv6_port_ephemeral);

u64 secure_dccpv6_sequence_number(const u32 *saddr, const u32 *daddr, u16 sport, u16 dport)
{
	net_secret_init();
	u32 hash[MD5_DIGEST_WORDS] = {saddr[0], saddr[1], saddr[2], saddr[3]};
	hash_v6(hash, daddr, (static_cast<u32>(sport) << 16) + dport);
	const u64 seq = hash[0] | (static_cast<u64>(hash[1]) << 32);
	return (seq + static_cast<u64>(ktime_to_ns(ktime_get_real()))) & ((u64{1} << 48) - 1);
}
EXPORT_SYMBOL(secure_dccpv6_sequence_number);

} // extern "C"
