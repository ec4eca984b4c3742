#!/usr/bin/env python3
"""Verdicts that hold over several benchmark runs.

    bench/agree.py OUT RUN1/results.json RUN2/results.json RUN3/results.json

A target is met when every run met it, missed when every run missed it, and
undecided otherwise (the runs disagree). OUT is the last run's results with
the agreed verdicts added under "agreed" (each target with every run's
figure and verdict); a Markdown table of them goes to standard output.
"""
import json
import sys


def agreed(runs):
    order, seen = [], {}
    for run in runs:
        for target in run["targets"]:
            name = target["target"]
            if name not in seen:
                seen[name] = []
                order.append(name)
    for run in runs:
        found = {t["target"]: t for t in run["targets"]}
        for name in order:
            seen[name].append(found.get(name))
    result = []
    for name in order:
        per_run = seen[name]
        present = [t for t in per_run if t is not None]
        if len(present) < len(runs):
            verdict = "undecided"
        elif all(t["met"] for t in present):
            verdict = "met"
        elif not any(t["met"] for t in present):
            verdict = "missed"
        else:
            verdict = "undecided"
        result.append({
            "target": name,
            "figures": [t["figure"] if t else None for t in per_run],
            "met": [t["met"] if t else None for t in per_run],
            "verdict": verdict,
        })
    return result


def main(argv):
    if len(argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    runs = []
    for path in argv[2:]:
        with open(path) as f:
            runs.append(json.load(f))
    targets = agreed(runs)
    out = dict(runs[-1])
    out["agreed"] = {"runs": argv[2:], "targets": targets}
    with open(argv[1], "w") as f:
        json.dump(out, f, indent=2, ensure_ascii=False)
        f.write("\n")
    print("| target | " + " | ".join(f"run {i + 1}" for i in range(len(runs))) + " | verdict |")
    print("|---|" + "---|" * len(runs) + "---|")
    for t in targets:
        cells = [f"{fig} ({'met' if met else 'MISSED'})" if fig is not None else "-"
                 for fig, met in zip(t["figures"], t["met"])]
        print(f"| {t['target']} | " + " | ".join(cells) + f" | {t['verdict']} |")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
