// TIME-WAIT sockets: the small record that replaces a closed connection's
// socket in the tables for the rest of TIME-WAIT, and the death row whose
// timers free them.
#pragma once

#include <varno/list.h>
#include <varno/rcupdate.h>
#include <varno/sock.h>
#include <varno/spinlock.h>
#include <varno/timer.h>
#include <varno/types.h>
#include <varno/workqueue.h>

struct inet_hashinfo;
struct inet_bind_bucket;
struct kmem_cache;

// The protocol's TIME-WAIT operations.
struct timewait_sock_ops {
	struct kmem_cache *twsk_slab;
	char *twsk_slab_name;
	unsigned int twsk_obj_size;
	// Whether a connect may take over the four-tuple of this TIME-WAIT
	// socket (twp: where to report it): 1 yes, 0 no.
	int (*twsk_unique)(struct sock *sk, struct sock *sktw, void *twp);
	void (*twsk_destructor)(struct sock *sk);
};

// Lives in the same established chains and bind buckets as full sockets,
// through the common head, and is found by the same lookups (sk_state
// reads TCP_TIME_WAIT). References: bind bucket, chain and death row each
// hold one while they hold the socket.
struct inet_timewait_sock {
	struct sock_common __tw_common;
	int tw_timeout;
	volatile unsigned char tw_substate; // TCP_TIME_WAIT or TCP_FIN_WAIT2
	unsigned char tw_rcv_wscale;
	u16 tw_sport;                       // network order
	unsigned int tw_ipv6only : 1, tw_transparent : 1, tw_flowlabel : 20, tw_tos : 8;
	u32 tw_ttd;                         // jiffies of death
	struct inet_bind_bucket *tw_tb;     // NULL once unlinked, or when the socket had none
	struct hlist_node tw_death_node;    // pprev NULL while not scheduled
	struct callback_head tw_rcu;        // lockless lookups may still read it: freed a grace period later
};

static inline struct inet_timewait_sock *inet_twsk(const struct sock *sk)
{
	return reinterpret_cast<struct inet_timewait_sock *>(const_cast<struct sock *>(sk));
}

static inline struct net *twsk_net(const struct inet_timewait_sock *tw) { return tw->__tw_common.skc_net; }

static inline struct sock *tw_to_sk(struct inet_timewait_sock *tw)
{
	return reinterpret_cast<struct sock *>(tw);
}

inline constexpr int INET_TWDR_RECYCLE_SLOTS_LOG = 5;
inline constexpr int INET_TWDR_RECYCLE_SLOTS = 1 << INET_TWDR_RECYCLE_SLOTS_LOG;
inline constexpr int INET_TWDR_RECYCLE_TICK = 5; // log2 of the 32-jiffy calendar slot
inline constexpr int INET_TWDR_TWKILL_SLOTS = 8;
inline constexpr int INET_TWDR_TWKILL_QUOTA = 100;

// The timers that free TIME-WAIT sockets; everything here under death_lock.
struct inet_timewait_death_row {
	int twcal_hand;                  // -1: the calendar is idle
	unsigned long twcal_jiffie;
	struct timer_list twcal_timer;
	struct hlist_head twcal_row[INET_TWDR_RECYCLE_SLOTS];
	spinlock_t death_lock;
	int tw_count;
	int period;
	u32 thread_slots;
	struct work_struct twkill_work;
	struct timer_list tw_timer;
	int slot;
	struct hlist_head cells[INET_TWDR_TWKILL_SLOTS];
	struct inet_hashinfo *hashinfo;
	int sysctl_tw_recycle;
	int sysctl_max_tw_buckets;
};

extern "C" {
extern struct inet_timewait_death_row tcp_death_row;

// A TIME-WAIT record for sk in state (TCP_TIME_WAIT or TCP_FIN_WAIT2), with
// no references, or NULL.
struct inet_timewait_sock *inet_twsk_alloc(const struct sock *sk, const int state);
// Puts tw in sk's place in the tables: bind bucket and established chain.
void __inet_twsk_hashdance(struct inet_timewait_sock *tw, struct sock *sk, struct inet_hashinfo *hashinfo);
// Schedules (or reschedules) tw's death after timeo jiffies.
void inet_twsk_schedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr, const int timeo,
			const int timewait_len);
void inet_twsk_deschedule(struct inet_timewait_sock *tw, struct inet_timewait_death_row *twdr);
void inet_twsk_put(struct inet_timewait_sock *tw);
// Frees a TIME-WAIT socket whose last reference is gone (a grace period
// later: lockless lookups may still read it).
void inet_twsk_free(struct inet_timewait_sock *tw);
// Removes tw from its chain; true when it was hashed (the caller then
// drops the chain's reference).
int inet_twsk_unhash(struct inet_timewait_sock *tw);
int inet_twsk_bind_unhash(struct inet_timewait_sock *tw, struct inet_hashinfo *hashinfo);
void inet_twsk_purge(struct inet_hashinfo *hashinfo, struct inet_timewait_death_row *twdr, int family);
void inet_twdr_hangman(unsigned long data);
void inet_twdr_twkill_work(struct work_struct *work);
void inet_twdr_twcal_tick(unsigned long data);
}
