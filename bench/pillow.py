"""One timed Pillow operation, for the bench driver.

    python3 pillow.py read FILE [REPS]
    python3 pillow.py write PPM OUT COMPRESSION [REPS]

Prints "ms" for each repetition and "peak" (maximum resident KiB), or
"unsupported" when this Pillow cannot do it.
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
        reps = int(sys.argv[3]) if len(sys.argv) > 3 else 1
        for _ in range(max(1, reps)):
            t0 = time.perf_counter()
            try:
                with Image.open(sys.argv[2]) as im:
                    im.load()
            except OSError:
                print("unsupported")
                return
            print("ms %.3f" % ((time.perf_counter() - t0) * 1000))
            del im
    else:
        ppm, out, compression = sys.argv[2:5]
        reps = int(sys.argv[5]) if len(sys.argv) > 5 else 1
        if compression not in NAMES or not features.check("libtiff"):
            print("unsupported")
            return
        im = Image.open(ppm)
        im.load()
        for _ in range(max(1, reps)):
            t0 = time.perf_counter()
            if NAMES[compression] is None:
                im.save(out, format="TIFF")
            else:
                im.save(out, format="TIFF", compression=NAMES[compression])
            print("ms %.3f" % ((time.perf_counter() - t0) * 1000))
    print("peak %d" % resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)


main()
