# Shared helpers of the Tcl suites. The package folders come from the build
# (PIXL_LIB_DIR); fixtures are made by the tests themselves.
foreach name {PIXL_LIB_DIR PIXL_VARIANT_DIR PIXL_HELPER_DIR PIXL_TEST_TMP TCLSH} {
    if {![info exists ::env($name)]} {
        puts stderr "$name is not set: the suites run in the environment the build\
            gives them, through ctest (ctest --test-dir build/cmake -R '^tcl\\.read\$')"
        exit 2
    }
}
unset name
namespace eval ::pixl {
    variable libDir $::env(PIXL_LIB_DIR)
    variable variantDir $::env(PIXL_VARIANT_DIR)
    variable helperDir $::env(PIXL_HELPER_DIR)
    variable tmpDir $::env(PIXL_TEST_TMP)
    variable tclsh $::env(TCLSH)
    # In the sanitizer run the runtime is preloaded into this process; the
    # peers the suites start (Pillow, ImageMagick, libtiff's tools) are not
    # ours and run without it, while child tclsh processes, which load the
    # instrumented packages, get it through a wrapper.
    if {[info exists ::env(PIXL_PRELOAD)] && $::env(PIXL_PRELOAD) ne ""} {
        unset -nocomplain ::env(LD_PRELOAD)
        set tclsh [file join [file dirname [file normalize [info script]]] tclsh-sanitized.sh]
    }
}
# The suites run under Tcl/Tk 8.6 and 9.0. A case whose result differs by
# version says so with the constraint tcl8 or tcl9; Tcl 9's libraries carry a
# "tcl9" prefix.
package require tcltest 2.5
::tcltest::testConstraint tcl9 [package vsatisfies [package provide Tcl] 9-]
::tcltest::testConstraint tcl8 [expr {![::tcltest::testConstraint tcl9]}]
namespace eval ::pixl {
    variable libPrefix [expr {[::tcltest::testConstraint tcl9] ? "libtcl9" : "lib"}]
}
# The shared object of a package in a folder: library pixltiff tkpixltiff1404.
proc ::pixl::library {folder name {dir {}}} {
    variable libDir
    variable libPrefix
    if {$dir eq ""} {set dir $libDir}
    file join $dir $folder $libPrefix$name.so
}
set ::auto_path [linsert $::auto_path 0 $::pixl::libDir]
# An installed copy (make install, the Debian package) lies on Tcl's default
# path, and loading Tk has read its index already: forget what was read, so
# that the next require searches again and the build's folder, first on the
# path, wins.
foreach p {pixl::tiff pixl::base rastpak dctpak flatepak} {package forget $p}
unset p

# A fresh temporary folder for one suite, removed at exit.
proc ::pixl::scratch {} {
    variable tmpDir
    variable scratchDir
    if {![info exists scratchDir]} {
        set scratchDir [file join $tmpDir [file rootname [file tail [info script]]]-[pid]]
        file delete -force $scratchDir
        file mkdir $scratchDir
    }
    return $scratchDir
}

# The file of a Tcl script for a child tclsh with Tk, whose auto_path holds
# exactly the given folders (plus Tcl's own), in the suite's scratch folder.
proc ::pixl::childScript {dirs script} {
    set f [file join [::pixl::scratch] child-[clock clicks].tcl]
    set fd [open $f w]
    puts $fd "package require Tk; wm withdraw ."
    puts $fd [list set ::auto_path [concat $dirs [list [info library] [file dirname [info library]]]]]
    puts $fd [list foreach p {pixl::tiff pixl::base rastpak dctpak flatepak} {package forget $p}]
    puts $fd $script
    puts $fd "exit 0"
    close $fd
    return $f
}

# Runs a Tcl script in a child tclsh with Tk, whose auto_path holds exactly
# the given folders (plus Tcl's own). Returns {exitcode output}.
proc ::pixl::child {dirs script} {
    variable tclsh
    set f [::pixl::childScript $dirs $script]
    set code [catch {exec $tclsh $f 2>@1} out opts]
    file delete $f
    if {$code} {
        set status [lindex [dict get $opts -errorcode] 2]
        if {$status eq ""} {set status 1}
        return [list $status $out]
    }
    return [list 0 $out]
}

# A write killed half way: a child tclsh with the build's packages writes a
# 3000 x 3000 photo to file with the given -format, and is killed (SIGKILL)
# as soon as condition, an expression evaluated in the caller's frame,
# holds, or after some 20 seconds. Returns the condition's last value; the
# caller then looks at what the killed write left behind.
proc ::pixl::killWriteWhen {file format condition} {
    variable tclsh
    variable libDir
    set script [::pixl::childScript [list $libDir] [list apply {{file format} {
        package require pixl::tiff
        set img [image create photo -width 3000 -height 3000]
        $img put {{#123456 #abcdef #fedcba}} -to 0 0 3000 3000
        $img write $file -format $format
    }} $file $format]]
    set pid [exec $tclsh $script &]
    set held 0
    for {set i 0} {$i < 4000 && !$held} {incr i} {
        set held [uplevel 1 [list expr $condition]]
        if {!$held} {after 5}
    }
    exec kill -9 $pid
    # Time for the system to take the process away before anyone looks.
    after 200
    file delete $script
    return $held
}
