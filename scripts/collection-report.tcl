# What the "tiff" photo format makes of every page of the tests' collection
# of real TIFF files, against the system's libtiff: reads each page through
# the format from the file and from data, and prints a table (pages
# identical to the library's reading / worse / both fail), then every page
# that is worse, with the reason, and the message of every page that both
# fail to read.
#
# usage (under X, e.g. xvfb-run): tclsh8.6 scripts/collection-report.tcl BUILD [COLLECTION]
#   BUILD       the build folder: BUILD/lib holds the packages, and
#               BUILD/cmake/tests/helpers the comparator tiffpages
#   COLLECTION  the collection (default build/fetch/tiff-collection; made by
#               scripts/fetch-collection.sh)
package require Tk
wm withdraw .

set here [file dirname [file normalize [info script]]]
lassign $argv build collection
if {$build eq ""} {
    puts stderr "usage: tclsh8.6 collection-report.tcl BUILD \[COLLECTION\]"
    exit 2
}
set build [file normalize $build]
if {$collection eq ""} {set collection [file join $here .. build fetch tiff-collection]}
if {![file exists [file join $collection MANIFEST]]} {
    puts stderr "no collection in $collection: run scripts/fetch-collection.sh first"
    exit 2
}

set auto_path [linsert $auto_path 0 [file join $build lib]]
foreach p {pixl::tiff pixl::base rastpak dctpak flatepak} {package forget $p}
package require pixl::tiff
source [file join $here .. tests tcl collection.tcl]
set ::pixl::collection::helper [file join $build cmake tests helpers tiffpages]
if {![file executable $::pixl::collection::helper]} {
    puts stderr "no $::pixl::collection::helper: build the tests first (make build-tests)"
    exit 2
}

# A page counts once: identical when both readings are, otherwise by the
# worst of the two (worse, then silent, better, both fail).
set rank {identical 0 bothfail 1 better 2 silent 3 worse 4}
array set count {identical 0 worse 0 bothfail 0 better 0 silent 0}
set files 0
set worseLines {}
set failLines {}
foreach entry [::pixl::collection::files $collection] {
    lassign $entry file package version origin
    incr files
    set byPage {}
    foreach row [::pixl::collection::pages $file] {
        lassign $row index how verdict
        dict lappend byPage $index [list $how {*}$verdict]
    }
    dict for {index readings} $byPage {
        set kind identical
        foreach r $readings {
            if {[dict get $rank [lindex $r 1]] > [dict get $rank $kind]} {set kind [lindex $r 1]}
        }
        incr count($kind)
        foreach r $readings {
            lassign $r how verdict reason
            # The library's messages name the file: its name is shown anyway.
            set reason [string map [list $file FILE] $reason]
            if {$verdict eq "bothfail" && $how eq "file"} {
                lappend failLines [format "%s page %d: %s" [file tail $file] $index $reason]
            }
            if {$verdict in {worse silent better}} {
                lappend worseLines [format "%s (%s %s: %s) page %d, %s: %s" [file tail $file] \
                    $package $version $origin $index $how \
                    [expr {$verdict eq "silent" ? "fails without a message" :
                           $verdict eq "better" ? "reads where the library fails" : $reason}]]
            }
        }
    }
}

set pages [expr {$count(identical) + $count(worse) + $count(bothfail) + $count(better) + $count(silent)}]
puts "Collection: $files files, $pages pages (each read from the file and from data)\n"
puts "| pages | count |"
puts "|---|---|"
puts "| identical to the system library | $count(identical) |"
puts "| worse (different size, different pixels, or an error where the library reads) | $count(worse) |"
puts "| both fail | $count(bothfail) |"
if {$count(silent)} {puts "| we fail without a message | $count(silent) |"}
if {$count(better)} {puts "| we read where the library fails | $count(better) |"}
if {[llength $worseLines]} {
    puts "\nPages not identical:"
    foreach line $worseLines {puts "- $line"}
}
if {[llength $failLines]} {
    puts "\nPages both fail (our message, from the file):"
    foreach line $failLines {puts "- $line"}
}
exit 0
