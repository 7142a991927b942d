// CUBIC congestion control: the window follows a cubic curve of the time
// since the last reduction, centred on the window where the last loss
// happened, never slower than Reno would grow, with HyStart ending slow
// start early on an ACK train or a rising delay.
//
// The arithmetic lives in tcp_cubic_rules.h (host-tested); here are the
// operations of the "cubic" table, the "tcp_cubic.*" parameters and the
// registration. Every operation runs under the socket lock; the
// parameters are read without a lock, and beta and bic_scale only count
// through the constants computed at registration.
#include <varno/export.h>
#include <varno/init.h>
#include <varno/jiffies.h>
#include <varno/kernel.h>
#include <varno/module.h>
#include <varno/printk.h>
#include <varno/timekeeping.h>
#include <varno/tcp.h>

#undef MODULE_PARAM_PREFIX
#define MODULE_PARAM_PREFIX "tcp_cubic."
#include <varno/moduleparam.h>

#include "tcp_cubic_rules.h"
#include "tcp_output_rules.h"

namespace rules = tcp_cubic_rules;

namespace {

constinit int fast_convergence = 1;
constinit int beta = 717;
constinit int initial_ssthresh = 0;
constinit int bic_scale = 41;
constinit int tcp_friendliness = 1;
constinit int hystart = 1;
constinit int hystart_detect = rules::HYSTART_ACK_TRAIN | rules::HYSTART_DELAY;
constinit int hystart_low_window = 16;
constinit int hystart_ack_delta = 2;

// Set once by cubictcp_register, before the table is reachable.
constinit rules::constants cubic_constants = {};

static_assert(sizeof(rules::bictcp) <= sizeof(static_cast<inet_connection_sock *>(nullptr)->icsk_ca_priv),
	      "CUBIC's state fits the private area of the connection");

rules::parameters current_parameters()
{
	rules::parameters p;
	p.fast_convergence = READ_ONCE(fast_convergence);
	p.beta = READ_ONCE(beta);
	p.initial_ssthresh = READ_ONCE(initial_ssthresh);
	p.bic_scale = READ_ONCE(bic_scale);
	p.tcp_friendliness = READ_ONCE(tcp_friendliness);
	p.hystart = READ_ONCE(hystart);
	p.hystart_detect = READ_ONCE(hystart_detect);
	p.hystart_low_window = READ_ONCE(hystart_low_window);
	p.hystart_ack_delta = READ_ONCE(hystart_ack_delta);
	return p;
}

rules::bictcp *cubic_state(const struct sock *sk) { return static_cast<rules::bictcp *>(inet_csk_ca(sk)); }

// HyStart's clock: wall-clock milliseconds (only differences matter).
u32 bictcp_clock()
{
	const s64 ns = ktime_get_real();
	return static_cast<u32>(ns / 1000000);
}

u32 now_jiffies() { return static_cast<u32>(jiffies); }

} // namespace

extern "C" {

static void bictcp_init(struct sock *sk)
{
	rules::bictcp *ca = cubic_state(sk);
	rules::reset(*ca);
	ca->loss_cwnd = 0;
	if (READ_ONCE(hystart))
		rules::hystart_reset(*ca, bictcp_clock(), tcp_sk(sk)->snd_nxt);
	else if (READ_ONCE(initial_ssthresh))
		tcp_sk(sk)->snd_ssthresh = static_cast<u32>(READ_ONCE(initial_ssthresh));
}

static void bictcp_cong_avoid(struct sock *sk, u32 ack, u32 acked)
{
	struct tcp_sock *tp = tcp_sk(sk);
	rules::bictcp *ca = cubic_state(sk);
	if (!tcp_output_rules::is_cwnd_limited(*tp))
		return;
	if (tp->snd_cwnd <= tp->snd_ssthresh) {
		if (READ_ONCE(hystart) && after(ack, ca->end_seq))
			rules::hystart_reset(*ca, bictcp_clock(), tp->snd_nxt);
		tcp_slow_start(tp, acked);
	} else {
		rules::update(*ca, tp->snd_cwnd, now_jiffies(), current_parameters(), cubic_constants);
		tcp_cong_avoid_ai(tp, ca->cnt);
	}
}

static u32 bictcp_recalc_ssthresh(struct sock *sk)
{
	return rules::recalc_ssthresh(*cubic_state(sk), tcp_sk(sk)->snd_cwnd, current_parameters());
}

static u32 bictcp_undo_cwnd(struct sock *sk)
{
	return rules::undo_cwnd(*cubic_state(sk), tcp_sk(sk)->snd_cwnd);
}

static void bictcp_state(struct sock *sk, u8 new_state)
{
	if (new_state == TCP_CA_Loss) {
		rules::bictcp *ca = cubic_state(sk);
		rules::reset(*ca);
		rules::hystart_reset(*ca, bictcp_clock(), tcp_sk(sk)->snd_nxt);
	}
}

static void bictcp_acked(struct sock *sk, u32 cnt, s32 rtt_us)
{
	struct tcp_sock *tp = tcp_sk(sk);
	rules::bictcp *ca = cubic_state(sk);
	if (inet_csk(sk)->icsk_ca_state == TCP_CA_Open)
		rules::count_acked(*ca, cnt);

	u32 delay = 0;
	if (!rules::take_rtt_sample(*ca, rtt_us, now_jiffies(), delay))
		return;

	const rules::parameters p = current_parameters();
	if (p.hystart && tp->snd_cwnd <= tp->snd_ssthresh && tp->snd_cwnd >= static_cast<u32>(p.hystart_low_window)) {
		if (rules::hystart_update(*ca, delay, bictcp_clock(), p))
			tp->snd_ssthresh = tp->snd_cwnd;
	}
}

} // extern "C"

constinit struct tcp_congestion_ops cubictcp = {
	.list = {nullptr, nullptr},
	.flags = 0,
	.init = bictcp_init,
	.release = nullptr,
	.ssthresh = bictcp_recalc_ssthresh,
	.cong_avoid = bictcp_cong_avoid,
	.set_state = bictcp_state,
	.cwnd_event = nullptr,
	.undo_cwnd = bictcp_undo_cwnd,
	.pkts_acked = bictcp_acked,
	.get_info = nullptr,
	.name = "cubic",
	.owner = nullptr,
};

module_param(fast_convergence, int, 0644);
module_param(beta, int, 0644);
module_param(initial_ssthresh, int, 0644);
module_param(bic_scale, int, 0444);
module_param(tcp_friendliness, int, 0644);
module_param(hystart, int, 0644);
module_param(hystart_detect, int, 0644);
module_param(hystart_low_window, int, 0644);
module_param(hystart_ack_delta, int, 0644);

extern "C" int __init cubictcp_register(void)
{
	// A factor of 1024 or more, or a scale of 0, would divide by zero
	// here: such boot settings are reported and the built-in ones used.
	if (beta <= 0 || beta >= static_cast<int>(rules::bictcp_beta_scale) || bic_scale <= 0) {
		pr_warn("tcp_cubic: beta %d or bic_scale %d out of range, using 717 and 41\n", beta, bic_scale);
		beta = 717;
		bic_scale = 41;
	}
	cubic_constants = rules::compute_constants(beta, bic_scale);
	return tcp_register_congestion_control(&cubictcp);
}
device_initcall(cubictcp_register);
MODULE_VERSION("2.3");

extern "C" void cubictcp_unregister(void)
{
	tcp_unregister_congestion_control(&cubictcp);
}
