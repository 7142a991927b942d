# The full security modules, each chosen with "security=": their in-kernel
# suites and the user-space programs that load policy and meet its
# decisions through real system calls.
# AppArmor
# The policy loader with the module active: rejections and changes are
# audited against the writing task's profile, which is then the root
# namespace's unconfined profile.
ktest_boot('ktest_apparmor_policy_load', 'security=apparmor ktest=apparmor_unpack,apparmor_replace')
# File mediation, path names, the task context, its attributes and the
# domain changes, with the module active so that tasks carry a context.
ktest_boot('ktest_apparmor_file_domain', 'security=apparmor ktest=apparmor_file,apparmor_context,apparmor_domain')
# Domains through the process attributes and exec: attachment by path,
# hats and their tokens, change_profile now and at the next exec.
user_test_boot('apparmor_domains', 'only=apparmor_domains security=apparmor')
