# Prints r g b h s v for a fixed set of colours, h in degrees, through colorsys: the
# reference of the HSV conversions. Every fourth colour is quantised to eighths, so that
# ties between channels and greys occur.
import colorsys
import random

rng = random.Random(20261216)
for i in range(10000):
    r, g, b = rng.random(), rng.random(), rng.random()
    if i % 4 == 0:
        r, g, b = (round(c * 8) / 8 for c in (r, g, b))
    h, s, v = colorsys.rgb_to_hsv(r, g, b)
    print(repr(r), repr(g), repr(b), repr(h * 360), repr(s), repr(v))
