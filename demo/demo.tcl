# The main job: load pixl::tiff into Tk and show what it brings.
package require Tk
wm withdraw .
set version [package require pixl::tiff]
puts "pixl::tiff   $version"
foreach pkg {pixl::base rastpak dctpak flatepak} {
    puts [format "%-12s %s" $pkg [package present $pkg]]
}
puts "libtiff      [lindex [split $::rastpak::library \n] 0] (Debian $::rastpak::debianVersion)"
puts "libjpeg      $::dctpak::library (API $::dctpak::apiVersion)"
puts "zlib         $::flatepak::library"
# Tk 8.6 has no command that lists photo formats: ask each known one.
set probe [image create photo -width 2 -height 2]
set formats {}
foreach f {gif png ppm tiff} {
    if {![catch {$probe data -format $f}]} {lappend formats $f}
}
image delete $probe
puts "photo formats: $formats"
exit 0
