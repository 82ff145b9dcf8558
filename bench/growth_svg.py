#!/usr/bin/env python3
"""Draws scripts/bench's growth figures as a static SVG on log-log axes.

    growth_svg.py FIGURES.tsv OUT.svg [TITLE]

FIGURES.tsv has a header line, then one point a line:
series, posts, median_ms, min_ms, max_ms (tab-separated). Each series becomes
one line with a mark at each point and a bar over the range of its runs.
Only the standard library; the picture needs no script to be read.
"""

import math
import sys
from collections import OrderedDict
from xml.sax.saxutils import escape

WIDTH, HEIGHT = 860, 560
LEFT, RIGHT, TOP, BOTTOM = 90, 250, 60, 70
# Colour and dash per series, in the order they first appear.
STYLES = [
    ("#1f5fa8", ""),
    ("#1f5fa8", "7 4"),
    ("#c0392b", ""),
    ("#c0392b", "7 4"),
    ("#555555", "2 3"),
    ("#2e8b57", ""),
    ("#2e8b57", "7 4"),
    ("#8e44ad", ""),
]


def read_points(path):
    series = OrderedDict()
    with open(path, encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        if header[:2] != ["series", "posts"]:
            raise SystemExit(f"{path}: not a growth table (header {header!r})")
        for number, line in enumerate(f, start=2):
            fields = line.rstrip("\n").split("\t")
            if len(fields) != 5:
                raise SystemExit(f"{path}:{number}: expected 5 fields, got {len(fields)}")
            name, posts, med, lo, hi = fields
            try:
                point = (float(posts), float(med), float(lo), float(hi))
            except ValueError:
                continue  # a scenario without a figure: no point
            if min(point) <= 0 or any(math.isnan(v) for v in point):
                continue
            series.setdefault(name, []).append(point)
    if not series:
        raise SystemExit(f"{path}: no points to draw")
    return series


def decades(lo, hi):
    """The powers of ten that enclose [lo, hi]."""
    return math.floor(math.log10(lo)), math.ceil(math.log10(hi))


def post_label(exponent):
    return {3: "1k", 4: "10k", 5: "100k", 6: "1M", 7: "10M"}.get(exponent, f"1e{exponent}")


def label(value):
    if value >= 1:
        return f"{value:g}"
    return f"{value:.{max(0, -math.floor(math.log10(value)))}f}"


def draw(series, title):
    xs = [p[0] for pts in series.values() for p in pts]
    ys = [v for pts in series.values() for p in pts for v in p[1:]]
    x0, x1 = decades(min(xs), max(xs))
    if x0 == x1:
        x1 += 1
    y0, y1 = decades(min(ys), max(ys))
    if y0 == y1:
        y1 += 1
    plot_w = WIDTH - LEFT - RIGHT
    plot_h = HEIGHT - TOP - BOTTOM

    def px(x):
        return LEFT + (math.log10(x) - x0) / (x1 - x0) * plot_w

    def py(y):
        return TOP + plot_h - (math.log10(y) - y0) / (y1 - y0) * plot_h

    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
        f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="13">',
        f'<rect width="{WIDTH}" height="{HEIGHT}" fill="#ffffff"/>',
        f'<text x="{WIDTH / 2:.1f}" y="28" text-anchor="middle" font-size="16">{escape(title)}</text>',
    ]
    # Grid: a line at every decade, fainter ones at 2..9 of each.
    def grid(lo, hi, line, tick):
        for e in range(lo, hi + 1):
            for m in range(1, 10) if e < hi else (1,):
                colour = "#cccccc" if m == 1 else "#eeeeee"
                out.append(line(m * 10.0**e, colour))
                if m == 1:
                    out.append(tick(e))

    grid(
        x0,
        x1,
        lambda v, c: f'<line x1="{px(v):.1f}" y1="{TOP}" x2="{px(v):.1f}" y2="{TOP + plot_h}" stroke="{c}"/>',
        lambda e: f'<text x="{px(10.0**e):.1f}" y="{TOP + plot_h + 20}" text-anchor="middle">{post_label(e)}</text>',
    )
    grid(
        y0,
        y1,
        lambda v, c: f'<line x1="{LEFT}" y1="{py(v):.1f}" x2="{LEFT + plot_w}" y2="{py(v):.1f}" stroke="{c}"/>',
        lambda e: f'<text x="{LEFT - 8}" y="{py(10.0**e) + 4:.1f}" text-anchor="end">{label(10.0**e)}</text>',
    )
    out.append(
        f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" fill="none" stroke="#333333"/>'
    )
    out.append(
        f'<text x="{LEFT + plot_w / 2:.1f}" y="{HEIGHT - 22}" text-anchor="middle">'
        "posts in the store (log scale)</text>"
    )
    out.append(
        f'<text transform="translate(24 {TOP + plot_h / 2:.1f}) rotate(-90)" text-anchor="middle">'
        "ms of server CPU per answer (log scale)</text>"
    )
    # One line per series, a bar over each point's range of runs.
    for index, (name, pts) in enumerate(series.items()):
        colour, dash = STYLES[index % len(STYLES)]
        pts = sorted(pts)
        dash_attr = f' stroke-dasharray="{dash}"' if dash else ""
        path = " ".join(f"{px(p[0]):.1f},{py(p[1]):.1f}" for p in pts)
        out.append(
            f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2"{dash_attr}/>'
        )
        for x, med, lo, hi in pts:
            cx = px(x)
            if hi > lo:
                out.append(
                    f'<line x1="{cx:.1f}" y1="{py(lo):.1f}" x2="{cx:.1f}" y2="{py(hi):.1f}" stroke="{colour}"/>'
                )
            out.append(f'<circle cx="{cx:.1f}" cy="{py(med):.1f}" r="3.5" fill="{colour}"/>')
        ly = TOP + 14 + index * 24
        lx = LEFT + plot_w + 16
        out.append(
            f'<line x1="{lx}" y1="{ly}" x2="{lx + 30}" y2="{ly}" stroke="{colour}" stroke-width="2"{dash_attr}/>'
        )
        out.append(f'<circle cx="{lx + 15}" cy="{ly}" r="3.5" fill="{colour}"/>')
        out.append(f'<text x="{lx + 38}" y="{ly + 4}">{escape(name)}</text>')
    note_y = TOP + 14 + len(series) * 24 + 10
    out.append(
        f'<text x="{LEFT + plot_w + 16}" y="{note_y}" font-size="11" fill="#555555">'
        "dot: median of the runs; bar: their range</text>"
    )
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main(argv):
    if len(argv) not in (3, 4):
        raise SystemExit(__doc__.strip().splitlines()[2].strip())
    series = read_points(argv[1])
    title = argv[3] if len(argv) == 4 else "CPU per answer against the store"
    with open(argv[2], "w", encoding="utf-8") as f:
        f.write(draw(series, title))


if __name__ == "__main__":
    main(sys.argv)
