#!/usr/bin/python3
"""Second opinion on the kit's image files, from an independent codec (PIL).

  read <dir>   checks every file in <dir>/manifest.txt, written by the kit;
               prints "ok <file>" or "bad <file> <reason>" per line. A JPEG
               file marked "bytes" must also equal, byte for byte, what PIL
               (the system's libjpeg-turbo) writes for the same pixels at
               quality 95 without chroma subsampling.
  check <dir>  the same, and exits with 1 unless there were files and all
               were ok.
  write <dir>  writes BMP and JPEG files of widths 1 to 9 in RGB and grey,
               each with the raw pixels it was made from, and a manifest.
"""
import io
import math
import os
import sys

try:
    from PIL import Image
except ImportError:
    # Without PIL there is no second opinion to ask. Exit status 77 is what
    # the tests that run this script take for a skip.
    sys.stderr.write("%s has no PIL (install python3-pil): nothing to check with\n" % sys.executable)
    sys.exit(77)


def psnr(a, b):
    if len(a) != len(b):
        return -1.0
    total = sum((x - y) * (x - y) for x, y in zip(a, b))
    if total == 0:
        return 99.0
    return 10.0 * math.log10(255.0 * 255.0 / (total / len(a)))


def byte_difference(folder, name, mode, size, pixels):
    """None when PIL writes the same JPEG bytes for the pixels, else why not."""
    with open(os.path.join(folder, name), "rb") as f:
        ours = f.read()
    out = io.BytesIO()
    Image.frombytes(mode, size, pixels).save(out, "JPEG", quality=95, subsampling=0)
    theirs = out.getvalue()
    if ours == theirs:
        return None
    at = next((i for i, (a, b) in enumerate(zip(ours, theirs)) if a != b), min(len(ours), len(theirs)))
    return "bytes differ from PIL's: %d against %d bytes, first at offset %d" % (len(ours), len(theirs), at)


def read(folder):
    good = bad = 0
    with open(os.path.join(folder, "manifest.txt")) as manifest:
        for line in manifest:
            name, mode, width, height, raw, check = line.split()
            why = None
            try:
                with Image.open(os.path.join(folder, name)) as image:
                    image.load()
                    got = image.convert(mode)
                with open(os.path.join(folder, raw), "rb") as f:
                    expected = f.read()
                data = got.tobytes()
                if got.size != (int(width), int(height)):
                    why = "size %s" % (got.size,)
                elif check == "exact" and data != expected:
                    why = "pixels differ"
                elif check in ("psnr", "bytes") and psnr(data, expected) < 35.0:
                    why = "psnr %.1f" % psnr(data, expected)
                elif check == "bytes":
                    why = byte_difference(folder, name, mode, got.size, expected)
            except Exception as error:  # any failure is a finding, not a crash
                why = "%s %s" % (type(error).__name__, str(error).replace("\n", " "))
            if why is None:
                print("ok", name)
                good += 1
            else:
                print("bad", name, why)
                bad += 1
    return good, bad


def check(folder):
    """Like read, and exits with 1 unless files were checked and all were ok."""
    good, bad = read(folder)
    sys.exit(0 if good > 0 and bad == 0 else 1)


def write(folder):
    lines = []
    for mode, channels in (("RGB", 3), ("L", 1)):
        for width in range(1, 10):
            height = 5
            pixels = bytes(
                (30 + 11 * x + 6 * y + 45 * c + (x + 2 * y + c) % 3) % 256
                for y in range(height)
                for x in range(width)
                for c in range(channels)
            )
            image = Image.frombytes(mode, (width, height), pixels)
            base = "pil_%s_%d" % (mode, width)
            with open(os.path.join(folder, base + ".raw"), "wb") as f:
                f.write(pixels)
            image.save(os.path.join(folder, base + ".bmp"))
            image.save(os.path.join(folder, base + ".jpg"), quality=95, subsampling=0)
            for ending, check in ((".bmp", "exact"), (".jpg", "psnr")):
                lines.append("%s%s %s %d %d %s.raw %s" % (base, ending, mode, width, height, base, check))
    with open(os.path.join(folder, "manifest.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    {"read": read, "check": check, "write": write}[sys.argv[1]](sys.argv[2])
