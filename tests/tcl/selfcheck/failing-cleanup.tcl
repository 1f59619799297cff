# A failing suite that ends with cleanupTests, which exits by itself when
# Tk is loaded: the driver must still report the failure.
tcltest::test selfcheck-2 {a test that fails on purpose} -body {
    expr {1 + 1}
} -result 3
tcltest::cleanupTests
