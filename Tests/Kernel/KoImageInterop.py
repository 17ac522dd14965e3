#!/usr/bin/python3
"""Second opinion on the kit's image files, from an independent codec (PIL).

  read <dir>   checks every file in <dir>/manifest.txt, written by the kit;
               prints "ok <file>" or "bad <file> <reason>" per line.
  write <dir>  writes BMP and JPEG files of widths 1 to 9 in RGB and grey,
               each with the raw pixels it was made from, and a manifest.
"""
import math
import os
import sys

from PIL import Image


def psnr(a, b):
    if len(a) != len(b):
        return -1.0
    total = sum((x - y) * (x - y) for x, y in zip(a, b))
    if total == 0:
        return 99.0
    return 10.0 * math.log10(255.0 * 255.0 / (total / len(a)))


def read(folder):
    with open(os.path.join(folder, "manifest.txt")) as manifest:
        for line in manifest:
            name, mode, width, height, raw, check = line.split()
            try:
                with Image.open(os.path.join(folder, name)) as image:
                    image.load()
                    got = image.convert(mode)
                if got.size != (int(width), int(height)):
                    print("bad", name, "size", got.size)
                    continue
                with open(os.path.join(folder, raw), "rb") as f:
                    expected = f.read()
                data = got.tobytes()
                if check == "exact" and data != expected:
                    print("bad", name, "pixels differ")
                elif check == "psnr" and psnr(data, expected) < 35.0:
                    print("bad", name, "psnr %.1f" % psnr(data, expected))
                else:
                    print("ok", name)
            except Exception as error:  # any failure is a finding, not a crash
                print("bad", name, type(error).__name__, str(error).replace("\n", " "))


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
    {"read": read, "write": write}[sys.argv[1]](sys.argv[2])
