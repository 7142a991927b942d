// The test radio "tradio": a test fixture, not a driver of any real
// hardware. Creating a link of kind "tradio" makes an Ethernet-framed
// device that answers the wireless-extension requests from a settings
// record of its own, so that tests can drive the requests, events,
// statistics and spy paths without a radio. Frames sent on it are counted
// and dropped; it receives none.
//
// Requests answered (the settings record holds what was set):
//   0x8b00 commit (counts commits), 0x8b01 name "tradio", 0x8b04/05
//   frequency (a set asks for a commit), 0x8b06/07 mode (0 to 6, others
//   -EINVAL), 0x8b1a/1b network name, 0x8b1c/1d nickname, 0x8b20/21 rate
//   (negative -EINVAL); statistics, the private list and the generic spy
//   and threshold handlers.
// Private requests (tradio_private_args):
//   0x8be0 "set_gain"  one fixed int, carried in the request itself
//   0x8be1 "get_gain"  one fixed int, likewise
//   0x8be2 "set_note"  up to 64 characters through the pointer
//   0x8be3 "get_note"  up to 64 characters
//   0x8be5 "get_table" eight fixed ints through the pointer: the gain,
//                      the commits, the mode, the lengths of the network
//                      name and the nickname, and three zeroes
//
// debugfs, under tradio/<name>/ while the device is registered (under the
// name it was registered with; a name another namespace's tradio already
// shows gets no files):
//   event   "CMD u HEX" sends event CMD with the bytes as its argument
//           union; "CMD p HEX" with the bytes as its data (the length
//           counts them); "CMD p" alone sends no data and length 0
//   signal  "AA:BB:CC:DD:EE:FF QUAL LEVEL NOISE": a frame from that
//           address measured so (the spy update)
//   stats   "STATUS QUAL LEVEL NOISE UPDATED NWID CODE FRAG RETRIES MISC
//           BEACON", decimal: the statistics record from then on
#include <varno/debugfs.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/etherdevice.h>
#include <varno/fs.h>
#include <varno/hexdump.h>
#include <varno/init.h>
#include <varno/iw_handler.h>
#include <varno/libfs.h>
#include <varno/list.h>
#include <varno/netdevice.h>
#include <varno/rtnetlink.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/uaccess.h>

namespace {

constexpr unsigned int note_max = 64;
constexpr unsigned int table_words = 8;

// The device's record; the settings are under the routing-netlink lock
// (handlers run under it, and the debugfs writers take it).
struct tradio_priv {
	struct list_head node; // on tradio_devices, under the RTNL
	unsigned long id;      // names it to its debugfs files
	struct net_device *dev;
	struct dentry *debug_dir;

	char essid[IW_NAME_MAX + 1];
	u16 essid_len;
	char nickname[IW_NAME_MAX + 1];
	u16 nickname_len;
	struct iw_frequency freq;
	u32 mode;
	struct iw_parameter rate;
	int gain;
	char note[note_max];
	u16 note_len;
	unsigned int commits;
	struct iw_statistics stats;
	struct iw_spy_data spy;
	struct iw_public_data wireless_data;
};

LIST_HEAD(tradio_devices);
unsigned long tradio_next_id; // under the RTNL
struct dentry *tradio_debug_root;

struct tradio_priv *priv_of(struct net_device *dev)
{
	return static_cast<struct tradio_priv *>(netdev_priv(dev));
}

int tradio_commit(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *)
{
	priv_of(dev)->commits++;
	return 0;
}

int tradio_get_name(struct net_device *, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	strlcpy(wrqu->name, "tradio", sizeof(wrqu->name));
	return 0;
}

int tradio_set_freq(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	priv_of(dev)->freq = wrqu->freq;
	return -EINPROGRESS; // applied at the commit
}

int tradio_get_freq(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	wrqu->freq = priv_of(dev)->freq;
	return 0;
}

int tradio_set_mode(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	if (wrqu->value > 6)
		return -EINVAL;
	priv_of(dev)->mode = wrqu->value;
	return 0;
}

int tradio_get_mode(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	wrqu->value = priv_of(dev)->mode;
	return 0;
}

int set_text(char *to, u16 *to_len, const union iwreq_data *wrqu, const char *extra)
{
	const u16 len = wrqu->data.length;
	if (len > IW_NAME_MAX)
		return -E2BIG;
	memcpy(to, extra, len);
	to[len] = 0;
	*to_len = len;
	return 0;
}

int get_text(const char *from, u16 from_len, union iwreq_data *wrqu, char *extra)
{
	memcpy(extra, from, from_len);
	wrqu->data.length = from_len;
	return 0;
}

int tradio_set_essid(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	return set_text(priv_of(dev)->essid, &priv_of(dev)->essid_len, wrqu, extra);
}

int tradio_get_essid(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	return get_text(priv_of(dev)->essid, priv_of(dev)->essid_len, wrqu, extra);
}

int tradio_set_nick(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	return set_text(priv_of(dev)->nickname, &priv_of(dev)->nickname_len, wrqu, extra);
}

int tradio_get_nick(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	return get_text(priv_of(dev)->nickname, priv_of(dev)->nickname_len, wrqu, extra);
}

int tradio_set_rate(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	if (wrqu->param.value < 0)
		return -EINVAL;
	priv_of(dev)->rate = wrqu->param;
	return 0;
}

int tradio_get_rate(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *)
{
	wrqu->param = priv_of(dev)->rate;
	return 0;
}

// ---- Private requests -------------------------------------------------------

int tradio_set_gain(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	memcpy(&priv_of(dev)->gain, extra, sizeof(int));
	return 0;
}

int tradio_get_gain(struct net_device *dev, struct iw_request_info *, union iwreq_data *, char *extra)
{
	memcpy(extra, &priv_of(dev)->gain, sizeof(int));
	return 0;
}

int tradio_set_note(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct tradio_priv *priv = priv_of(dev);
	priv->note_len = wrqu->data.length; // bounded by the argument count
	memcpy(priv->note, extra, priv->note_len);
	return 0;
}

int tradio_get_note(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	struct tradio_priv *priv = priv_of(dev);
	memcpy(extra, priv->note, priv->note_len);
	wrqu->data.length = priv->note_len;
	return 0;
}

int tradio_get_table(struct net_device *dev, struct iw_request_info *, union iwreq_data *wrqu, char *extra)
{
	const struct tradio_priv *priv = priv_of(dev);
	const int table[table_words] = {priv->gain, static_cast<int>(priv->commits), static_cast<int>(priv->mode),
					priv->essid_len, priv->nickname_len};
	memcpy(extra, table, sizeof(table));
	wrqu->data.length = table_words;
	return 0;
}

constexpr u16 fixed_ints(unsigned int n) { return static_cast<u16>(IW_PRIV_WORDS | IW_PRIV_FIXED | n); }

constexpr struct iw_priv_args tradio_private_args[] = {
	{0x8be0, fixed_ints(1), 0, "set_gain"},
	{0x8be1, 0, fixed_ints(1), "get_gain"},
	{0x8be2, static_cast<u16>(IW_PRIV_TEXT | note_max), 0, "set_note"},
	{0x8be3, 0, static_cast<u16>(IW_PRIV_TEXT | note_max), "get_note"},
	{0x8be5, 0, fixed_ints(table_words), "get_table"},
};

constexpr iw_handler tradio_private[] = {
	tradio_set_gain, tradio_get_gain, tradio_set_note, tradio_get_note, nullptr, tradio_get_table,
};

// Standard handlers by request - 0x8b00, built so that the table reads by
// request number.
struct standard_table {
	iw_handler h[0x22] = {};
	constexpr standard_table()
	{
		h[WEXT_COMMIT - WEXT_COMMIT] = tradio_commit;
		h[WEXT_GET_NAME - WEXT_COMMIT] = tradio_get_name;
		h[WEXT_SET_FREQUENCY - WEXT_COMMIT] = tradio_set_freq;
		h[WEXT_GET_FREQUENCY - WEXT_COMMIT] = tradio_get_freq;
		h[WEXT_SET_MODE - WEXT_COMMIT] = tradio_set_mode;
		h[WEXT_GET_MODE - WEXT_COMMIT] = tradio_get_mode;
		h[WEXT_SET_SPY - WEXT_COMMIT] = iw_handler_set_spy;
		h[WEXT_GET_SPY - WEXT_COMMIT] = iw_handler_get_spy;
		h[WEXT_SET_THRSPY - WEXT_COMMIT] = iw_handler_set_thrspy;
		h[WEXT_GET_THRSPY - WEXT_COMMIT] = iw_handler_get_thrspy;
		h[WEXT_SET_NETWORK_NAME - WEXT_COMMIT] = tradio_set_essid;
		h[WEXT_GET_NETWORK_NAME - WEXT_COMMIT] = tradio_get_essid;
		h[WEXT_SET_NICKNAME - WEXT_COMMIT] = tradio_set_nick;
		h[WEXT_GET_NICKNAME - WEXT_COMMIT] = tradio_get_nick;
		h[WEXT_SET_RATE - WEXT_COMMIT] = tradio_set_rate;
		h[WEXT_GET_RATE - WEXT_COMMIT] = tradio_get_rate;
	}
};
constexpr standard_table tradio_standard{};

struct iw_statistics *tradio_get_wireless_stats(struct net_device *dev)
{
	return &priv_of(dev)->stats;
}

const struct iw_handler_def tradio_handler_def = {
	.standard = tradio_standard.h,
	.num_standard = sizeof(tradio_standard.h) / sizeof(tradio_standard.h[0]),
	.num_private = sizeof(tradio_private) / sizeof(tradio_private[0]),
	.num_private_args = sizeof(tradio_private_args) / sizeof(tradio_private_args[0]),
	.private_ = tradio_private,
	.private_args = tradio_private_args,
	.get_wireless_stats = tradio_get_wireless_stats,
};

// ---- debugfs -----------------------------------------------------------------

struct tradio_priv *tradio_find_locked(const void *id)
{
	ASSERT_RTNL();
	struct tradio_priv *priv;
	list_for_each_entry(priv, &tradio_devices, node)
		if (priv->id == reinterpret_cast<unsigned long>(id))
			return priv;
	return nullptr;
}

// A written line, NUL-ended, in a buffer of its own.
class WrittenText {
public:
	WrittenText(const char __user *ubuf, size_t count)
	{
		if (count == 0 || count > max_text) {
			err_ = -EINVAL;
			return;
		}
		text_ = static_cast<char *>(kmalloc(count + 1, GFP_KERNEL));
		if (!text_) {
			err_ = -ENOMEM;
			return;
		}
		if (copy_from_user(text_, ubuf, count)) {
			err_ = -EFAULT;
			return;
		}
		text_[count] = 0;
	}
	WrittenText(const WrittenText &) = delete;
	WrittenText &operator=(const WrittenText &) = delete;
	~WrittenText() { kfree(text_); }
	int err() const { return err_; }
	char *get() const { return text_; }

private:
	static constexpr size_t max_text = 4096;
	char *text_ = nullptr;
	int err_ = 0;
};

// Hex digits in pairs, spaces ignored, up to `room` bytes: the count, or
// -EINVAL.
long parse_hex(const char *s, u8 *out, size_t room)
{
	size_t n = 0;
	while (*s) {
		if (*s == ' ' || *s == '\n') {
			s++;
			continue;
		}
		const int hi = hex_to_bin(s[0]);
		const int lo = s[1] ? hex_to_bin(s[1]) : -1;
		if (hi < 0 || lo < 0 || n == room)
			return -EINVAL;
		out[n++] = static_cast<u8>(hi << 4 | lo);
		s += 2;
	}
	return static_cast<long>(n);
}

ssize_t tradio_event_write(struct file *file, const char __user *ubuf, size_t count, loff_t *)
{
	WrittenText text(ubuf, count);
	if (text.err())
		return text.err();
	unsigned int cmd;
	char kind;
	int used = 0;
	if (sscanf(text.get(), "%x %c%n", &cmd, &kind, &used) != 2 || (kind != 'u' && kind != 'p'))
		return -EINVAL;
	constexpr size_t data_max = 2048;
	u8 *data = static_cast<u8 *>(kzalloc(data_max, GFP_KERNEL));
	if (!data)
		return -ENOMEM;
	const long len = parse_hex(text.get() + used, data, kind == 'u' ? sizeof(union iwreq_data) : data_max);
	if (len < 0) {
		kfree(data);
		return len;
	}
	union iwreq_data wrqu = {};
	const char *extra = nullptr;
	if (kind == 'u') {
		memcpy(&wrqu, data, static_cast<size_t>(len));
	} else {
		wrqu.data.length = static_cast<u16>(len);
		extra = len ? reinterpret_cast<const char *>(data) : nullptr;
	}
	RtnlGuard rtnl;
	struct tradio_priv *priv = tradio_find_locked(file_inode(file)->i_private);
	if (priv)
		wireless_send_event(priv->dev, cmd, &wrqu, extra);
	kfree(data);
	return priv ? static_cast<ssize_t>(count) : -ENODEV;
}

ssize_t tradio_signal_write(struct file *file, const char __user *ubuf, size_t count, loff_t *)
{
	WrittenText text(ubuf, count);
	if (text.err())
		return text.err();
	unsigned int a[6], qual, level, noise;
	if (sscanf(text.get(), "%x:%x:%x:%x:%x:%x %u %u %u", &a[0], &a[1], &a[2], &a[3], &a[4], &a[5], &qual,
		   &level, &noise) != 9)
		return -EINVAL;
	unsigned char address[6];
	for (int i = 0; i < 6; i++) {
		if (a[i] > 0xff)
			return -EINVAL;
		address[i] = static_cast<unsigned char>(a[i]);
	}
	if (qual > 0xff || level > 0xff || noise > 0xff)
		return -EINVAL;
	struct iw_quality q = {static_cast<u8>(qual), static_cast<u8>(level), static_cast<u8>(noise),
			       IW_QUALITY_ALL_NEW};
	RtnlGuard rtnl;
	struct tradio_priv *priv = tradio_find_locked(file_inode(file)->i_private);
	if (!priv)
		return -ENODEV;
	wireless_spy_update(priv->dev, address, &q);
	return static_cast<ssize_t>(count);
}

ssize_t tradio_stats_write(struct file *file, const char __user *ubuf, size_t count, loff_t *)
{
	WrittenText text(ubuf, count);
	if (text.err())
		return text.err();
	unsigned int v[11];
	if (sscanf(text.get(), "%u %u %u %u %u %u %u %u %u %u %u", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
		   &v[7], &v[8], &v[9], &v[10]) != 11)
		return -EINVAL;
	if (v[0] > 0xffff || v[1] > 0xff || v[2] > 0xff || v[3] > 0xff || v[4] > 0xff)
		return -EINVAL;
	struct iw_statistics stats = {};
	stats.status = static_cast<u16>(v[0]);
	stats.qual = {static_cast<u8>(v[1]), static_cast<u8>(v[2]), static_cast<u8>(v[3]), static_cast<u8>(v[4])};
	stats.discard.nwid = v[5];
	stats.discard.code = v[6];
	stats.discard.fragment = v[7];
	stats.discard.retries = v[8];
	stats.discard.misc = v[9];
	stats.miss.beacon = v[10];
	RtnlGuard rtnl;
	struct tradio_priv *priv = tradio_find_locked(file_inode(file)->i_private);
	if (!priv)
		return -ENODEV;
	priv->stats = stats;
	return static_cast<ssize_t>(count);
}

constinit const struct file_operations tradio_event_fops = {
	.llseek = no_llseek,
	.write = tradio_event_write,
	.open = simple_open,
};
constinit const struct file_operations tradio_signal_fops = {
	.llseek = no_llseek,
	.write = tradio_signal_write,
	.open = simple_open,
};
constinit const struct file_operations tradio_stats_fops = {
	.llseek = no_llseek,
	.write = tradio_stats_write,
	.open = simple_open,
};

// ---- The device ------------------------------------------------------------

netdev_tx_t tradio_xmit(struct sk_buff *skb, struct net_device *dev)
{
	dev->stats.tx_packets++;
	dev->stats.tx_bytes += skb->len;
	consume_skb(skb);
	return NETDEV_TX_OK;
}

int tradio_dev_init(struct net_device *dev)
{
	ASSERT_RTNL();
	struct tradio_priv *priv = priv_of(dev);
	priv->dev = dev;
	priv->id = ++tradio_next_id;
	list_add_tail(&priv->node, &tradio_devices);
	void *id = reinterpret_cast<void *>(priv->id);
	struct dentry *dir = tradio_debug_root ? debugfs_create_dir(dev->name, tradio_debug_root) : nullptr;
	if (dir && (!debugfs_create_file("event", 0200, dir, id, &tradio_event_fops) ||
		    !debugfs_create_file("signal", 0200, dir, id, &tradio_signal_fops) ||
		    !debugfs_create_file("stats", 0200, dir, id, &tradio_stats_fops))) {
		debugfs_remove_recursive(dir);
		dir = nullptr;
	}
	priv->debug_dir = dir;
	return 0;
}

void tradio_dev_uninit(struct net_device *dev)
{
	ASSERT_RTNL();
	struct tradio_priv *priv = priv_of(dev);
	list_del(&priv->node);
	debugfs_remove_recursive(priv->debug_dir);
	priv->debug_dir = nullptr;
}

const struct net_device_ops tradio_netdev_ops = {
	.ndo_init = tradio_dev_init,
	.ndo_uninit = tradio_dev_uninit,
	.ndo_start_xmit = tradio_xmit,
	.ndo_set_mac_address = eth_mac_addr,
	.ndo_validate_addr = eth_validate_addr,
};

void tradio_setup(struct net_device *dev)
{
	ether_setup(dev);
	dev->netdev_ops = &tradio_netdev_ops;
	dev->destructor = free_netdev;
	dev->flags |= IFF_NOARP;
	struct tradio_priv *priv = priv_of(dev);
	priv->mode = 2;
	priv->wireless_data.spy_data = &priv->spy;
	dev->wireless_handlers = &tradio_handler_def;
	dev->wireless_data = &priv->wireless_data;
	eth_hw_addr_random(dev);
}

struct rtnl_link_ops tradio_link_ops = {
	.list = {},
	.kind = "tradio",
	.priv_size = sizeof(struct tradio_priv),
	.setup = tradio_setup,
	.maxtype = 0,
	.policy = nullptr,
};

} // namespace

static int __init tradio_init(void)
{
	tradio_debug_root = debugfs_create_dir("tradio", nullptr);
	return rtnl_link_register(&tradio_link_ops);
}
device_initcall(tradio_init);
