# How a GoogleTest program becomes a ctest entry, for every host test
# program: one entry per program, named host.<program>. The program runs
# all its cases in one process (one sanitizer start-up, not one per case)
# and prints only what failed: each failed case by name with its message,
# which ctest --output-on-failure shows. One case alone:
#   build/tests/host/<program> --gtest_filter='Suite.Case'
function(varno_add_gtest_program target)
  add_test(NAME host.${target} COMMAND ${target} --gtest_brief=1 --gtest_color=no)
endfunction()
