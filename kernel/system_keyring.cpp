// The system keyring: made at start-up and filled with the X.509
// certificates built into the image, whose keys check module signatures.
#include <keys/asymmetric.h>
#include <keys/system_keyring.h>
#include <varno/cred.h>
#include <varno/err.h>
#include <varno/init.h>
#include <varno/key.h>
#include <varno/panic.h>
#include <varno/printk.h>
#include <varno/uidgid.h>

extern "C" {
struct key *system_trusted_keyring;
}

static int __init system_trusted_keyring_init(void)
{
	pr_notice("Initialise system trusted keyring\n");
	constexpr key_perm_t perm =
		(KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_SEARCH;
	static_assert(perm == 0x1f0b0000);
	struct key *keyring = keyring_alloc(".system_keyring", KUIDT_INIT(0), KGIDT_INIT(0), current_cred(), perm,
					    KEY_ALLOC_NOT_IN_QUOTA, nullptr);
	if (IS_ERR(keyring))
		panic("Can't allocate system trusted keyring\n");
	set_bit(KEY_FLAG_TRUSTED_ONLY, &keyring->flags);
	system_trusted_keyring = keyring;
	return 0;
}
device_initcall(system_trusted_keyring_init);

static int __init load_system_certificate_list(void)
{
	pr_notice("Loading compiled-in X.509 certificates\n");
	const u8 *p = system_certificate_list;
	const u8 *const end = p + system_certificate_list_size;
	while (p < end) {
		// Each certificate: a SEQUENCE with a two-byte length.
		if (end - p < 4 || p[0] != 0x30 || p[1] != 0x82) {
			pr_err("Problem parsing in-kernel X.509 certificate list\n");
			break;
		}
		const size_t len = 4 + (static_cast<size_t>(p[2]) << 8 | p[3]);
		if (len > static_cast<size_t>(end - p)) {
			pr_err("Problem parsing in-kernel X.509 certificate list\n");
			break;
		}
		constexpr key_perm_t perm = (KEY_POS_ALL & ~KEY_POS_SETATTR) | KEY_USR_VIEW | KEY_USR_READ;
		static_assert(perm == 0x1f030000);
		key_ref_t key = key_create_or_update(make_key_ref(system_trusted_keyring, true), "asymmetric", nullptr,
						     p, len, perm, KEY_ALLOC_NOT_IN_QUOTA | KEY_ALLOC_TRUSTED);
		if (IS_ERR(key)) {
			pr_err("Problem loading in-kernel X.509 certificate (%ld)\n", PTR_ERR(key));
		} else {
			pr_notice("Loaded X.509 cert '%s'\n", key_ref_to_ptr(key)->description);
			key_ref_put(key);
		}
		p += len;
	}
	return 0;
}
late_initcall(load_system_certificate_list);
