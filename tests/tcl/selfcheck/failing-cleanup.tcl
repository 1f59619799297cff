# Fails, then cleans up: tcltest exits 0 by itself, the driver must not.
tcltest::test failing-cleanup-1 {a test that fails on purpose} -body {
    expr {1 + 1}
} -result 3
tcltest::test failing-cleanup-2 {a test that passes after it} -body {
    expr {1 + 1}
} -result 2
tcltest::cleanupTests
