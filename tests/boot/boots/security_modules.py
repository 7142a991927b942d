# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.

# AppArmor
# The policy loader with the module active: rejections and changes are
# audited against the writing task's profile, which is then the root
# namespace's unconfined profile.
ktest_boot('ktest_apparmor_policy_load', 'security=apparmor ktest=apparmor_unpack,apparmor_replace')
