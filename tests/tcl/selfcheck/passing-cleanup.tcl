# Passes and cleans up (tcltest then exits by itself): the driver must exit 0.
tcltest::test passing-cleanup-1 {a test that passes} -body {
    expr {1 + 1}
} -result 2
tcltest::cleanupTests
