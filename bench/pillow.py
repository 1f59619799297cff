"""One timed Pillow operation, for the bench driver.

    python3 pillow.py read FILE
    python3 pillow.py write PPM OUT COMPRESSION

Prints "ms" and "peak" (maximum resident KiB), or "unsupported" when this
Pillow cannot do it.
"""
import resource
import sys
import time

from PIL import Image, features

# Pillow's names for the schemes it writes through libtiff (no PixarLog).
NAMES = {"none": None, "lzw": "tiff_lzw", "packbits": "packbits",
         "deflate": "tiff_deflate", "jpeg": "jpeg"}


def main():
    op = sys.argv[1]
    if op == "read":
        t0 = time.perf_counter()
        try:
            with Image.open(sys.argv[2]) as im:
                im.load()
        except OSError:
            print("unsupported")
            return
        t1 = time.perf_counter()
    else:
        ppm, out, compression = sys.argv[2:5]
        if compression not in NAMES or not features.check("libtiff"):
            print("unsupported")
            return
        im = Image.open(ppm)
        im.load()
        t0 = time.perf_counter()
        if NAMES[compression] is None:
            im.save(out, format="TIFF")
        else:
            im.save(out, format="TIFF", compression=NAMES[compression])
        t1 = time.perf_counter()
    print("ms %.3f" % ((t1 - t0) * 1000))
    print("peak %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


main()
