# A suite that runs no test at all (a typo in a loop, say).
foreach case {} {
    tcltest::test empty-$case {never defined} -body {} -result {}
}
