#!/usr/bin/env python3
"""Render ÷ reference per case, from render_bench's JSON output.

usage: render_ratios.py RESULTS.json [RESULTS.json ...] [--label NAME ...] [--svg CHART.svg]

Each RESULTS.json is what `render_bench --benchmark_out=RESULTS.json --benchmark_out_format=json`
writes (repetitions and interleaving as you like). For every case, BM_Render/<layout>/<frames>
against BM_Reference/<layout>/<frames>, it prints the fastest repetition of each (CPU time), their
ratio, and the ratio of the medians; then the same for BM_RenderGain and BM_RenderFade, the routes
at a steady gain and all fading, against the same reference. Render and reference must come from
the same run: the machine's load moves both.

Files given the same --label (one per file, in order) are pooled: several runs of one build, their
repetitions taken together. With --svg, it also draws the fastest-repetition ratios of every label
as a bar chart, one colour per label, with the goal of 1.0 drawn across.
"""
import argparse
import json
import statistics
import sys
from collections import defaultdict


def read_times(paths):
    """{(kernel, case): [cpu time in µs of each repetition]}, over every file."""
    times = defaultdict(list)
    for path in paths:
        add_times(path, times)
    return times


def add_times(path, times):
    with open(path) as f:
        report = json.load(f)
    scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    for run in report["benchmarks"]:
        if run.get("run_type", "iteration") != "iteration" or run.get("error_occurred"):
            continue
        kernel, case = run["run_name"].split("/", 1)
        times[(kernel, case)].append(run["cpu_time"] * scale[run.get("time_unit", "ns")])


def ratios(paths, kernel="BM_Render"):
    """[(case, kernel fastest, reference fastest, fastest ratio, median ratio)]"""
    times = read_times(paths)
    rows = []
    for name, case in times:
        if name != kernel or ("BM_Reference", case) not in times:
            continue
        render, reference = times[(name, case)], times[("BM_Reference", case)]
        rows.append((case, min(render), min(reference), min(render) / min(reference),
                     statistics.median(render) / statistics.median(reference)))
    # Layouts as the benchmark lists them, frames ascending.
    rows.sort(key=lambda row: (row[0].split("/")[0] != "interleaved", int(row[0].split("/")[1])))
    return rows


# The cases beside render at unity: the same routes at a steady gain, and all of them fading.
OTHER_KERNELS = {"BM_RenderGain": "render at a gain of one half", "BM_RenderFade": "render with every route fading"}


def print_table(label, rows, what="render"):
    print(f"{what} ÷ reference, {label} (CPU time, µs)")
    print(f"{'case':<20} {'render':>10} {'reference':>10} {'fastest':>8} {'median':>8}")
    for case, render, reference, fastest, median in rows:
        print(f"{case:<20} {render:>10.2f} {reference:>10.2f} {fastest:>8.2f} {median:>8.2f}")


def svg_chart(series, goal=1.0):
    """series: [(label, [(case, ratio)])], all over the same cases."""
    cases = [case for case, _ in series[0][1]]
    colours = ["#4472c4", "#ed7d31", "#70ad47", "#7f7f7f"]
    width, height, left, top, bottom = 640, 320, 50, 30, 60
    plot_w, plot_h = width - left - 20, height - top - bottom
    top_ratio = max(1.5, max(r for _, values in series for _, r in values) * 1.1)
    y = lambda r: top + plot_h * (1 - r / top_ratio)
    group = plot_w / len(cases)
    bar = group * 0.8 / len(series)
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" font-family="sans-serif" font-size="11">',
           f'<rect width="{width}" height="{height}" fill="white"/>',
           f'<text x="{left}" y="16" font-size="13">render ÷ reference per case (fastest repetition; lower is faster)</text>']
    step = 0.25
    for k in range(int(top_ratio / step) + 1):
        r = k * step
        out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(r):.1f}" y2="{y(r):.1f}" stroke="#e0e0e0"/>')
        out.append(f'<text x="{left - 6}" y="{y(r) + 4:.1f}" text-anchor="end">{r:.2f}</text>')
    for s, (label, values) in enumerate(series):
        for c, (_, r) in enumerate(values):
            x = left + c * group + group * 0.1 + s * bar
            out.append(f'<rect x="{x:.1f}" y="{y(r):.1f}" width="{bar - 2:.1f}" height="{y(0) - y(r):.1f}" fill="{colours[s % len(colours)]}"/>')
            out.append(f'<text x="{x + bar / 2 - 1:.1f}" y="{y(r) - 3:.1f}" text-anchor="middle" font-size="9">{r:.2f}</text>')
        lx = left + s * 170
        out.append(f'<rect x="{lx}" y="{height - 18}" width="10" height="10" fill="{colours[s % len(colours)]}"/>')
        out.append(f'<text x="{lx + 14}" y="{height - 9}">{label}</text>')
    for c, case in enumerate(cases):
        out.append(f'<text x="{left + c * group + group / 2:.1f}" y="{y(0) + 16:.1f}" text-anchor="middle">{case}</text>')
    out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(goal):.1f}" y2="{y(goal):.1f}" stroke="#c00000" stroke-width="2" stroke-dasharray="6 3"/>')
    out.append(f'<text x="{left + plot_w}" y="{y(goal) - 4:.1f}" text-anchor="end" fill="#c00000">goal {goal:.1f}</text>')
    out.append(f'<line x1="{left}" x2="{left}" y1="{top}" y2="{y(0):.1f}" stroke="black"/>')
    out.append(f'<line x1="{left}" x2="{left + plot_w}" y1="{y(0):.1f}" y2="{y(0):.1f}" stroke="black"/>')
    out.append("</svg>")
    return "\n".join(out) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("results", nargs="+")
    parser.add_argument("--label", action="append", default=[])
    parser.add_argument("--svg")
    args = parser.parse_intermixed_args()
    groups = {}  # label → files, in the order first given
    for k, path in enumerate(args.results):
        groups.setdefault(args.label[k] if k < len(args.label) else path, []).append(path)
    series = []
    for label, paths in groups.items():
        rows = ratios(paths)
        if not rows:
            sys.exit(f"{label}: no BM_Render and BM_Reference cases")
        print_table(label, rows)
        series.append((label, [(row[0], row[3]) for row in rows]))
        for kernel, what in OTHER_KERNELS.items():
            if other := ratios(paths, kernel):
                print_table(label, other, what)
    if args.svg:
        with open(args.svg, "w") as f:
            f.write(svg_chart(series))


if __name__ == "__main__":
    main()
