"""The three output formats by name."""
import kest

# name: (format constant, suffix, zlib wbits for reading it back)
FORMATS = {
    "gzip": (kest.KEST_FMT_GZIP, ".gz", 31),
    "zlib": (kest.KEST_FMT_ZLIB, ".zz", 15),
    "raw": (kest.KEST_FMT_DEFLATE, ".deflate", -15),
}
