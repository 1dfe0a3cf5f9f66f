"""Result rows, the printed table and the JSON file."""

import json
import os
from dataclasses import asdict, dataclass, field
from typing import Optional

from timing import summary


@dataclass
class Row:
    section: str
    case: str
    ours: dict                      # summary() of our samples
    base: Optional[dict] = None     # summary() of the baseline's samples
    base_label: str = ""
    unit: str = "s"                 # "s" or "B" for the two summaries
    metric: str = ""                # "ratio", "speedup", "over", "peak/out"
    value: Optional[float] = None   # the metric
    spread: Optional[tuple] = None  # (q1, q3) of the metric over the paired rounds
    metric_unit: str = ""           # "" (a factor) or "s"
    target: str = ""                # e.g. "<= 1.05"
    met: Optional[bool] = None      # None: no target for this row
    extra: dict = field(default_factory=dict)


def compare(section, case, ours, base, base_label, metric="ratio", target=None, metric_unit="",
            unit="s", extra=None):
    """A row comparing two interleaved sample lists.

    ratio:   ours / base (lower is better)    speedup: base / ours (higher is better)
    over:    ours - base (lower is better)
    The metric is the median over the rounds of the per-round metric: both samples of a round
    ran back to back, so a slow stretch of the machine falls on both and cancels out (the ratio
    of the two overall medians does not cancel it). The ratio of the medians is kept in `extra`.
    `target` is (operator, bound) with operator "<=" or ">=", or None.
    """
    o, b = summary(ours), summary(base)
    if metric == "ratio":
        paired = [x / y for x, y in zip(ours, base)]
        of_medians = o["median"] / b["median"]
    elif metric == "speedup":
        paired = [y / x for x, y in zip(ours, base)]
        of_medians = b["median"] / o["median"]
    elif metric == "over":
        paired = [x - y for x, y in zip(ours, base)]
        of_medians = o["median"] - b["median"]
    else:
        raise ValueError(metric)
    p = summary(paired)
    extra = dict(extra or {}, metric_of_medians=of_medians)
    row = Row(section, case, o, b, base_label, unit, metric, p["median"], (p["q1"], p["q3"]), metric_unit,
              extra=extra)
    judge(row, target)
    return row


def alone(section, case, ours, metric, target=None, metric_unit="s", unit="s", extra=None):
    """A row whose metric is our own median (no baseline run beside it)."""
    o = summary(ours)
    row = Row(section, case, o, None, "", unit, metric, o["median"], (o["q1"], o["q3"]), metric_unit,
              extra=dict(extra or {}))
    judge(row, target)
    return row


def judge(row, target):
    if target is None:
        return
    op, bound = target
    shown = f"{bound * 1e3:g} ms" if row.metric_unit == "s" else f"{bound:g}"
    row.target = f"{op} {shown}"
    row.met = row.value <= bound if op == "<=" else row.value >= bound


def fmt_time(seconds):
    a = abs(seconds)
    if a < 1e-6:
        return f"{seconds * 1e9:.1f} ns"
    if a < 1e-3:
        return f"{seconds * 1e6:.2f} us"
    if a < 1:
        return f"{seconds * 1e3:.2f} ms"
    return f"{seconds:.3f} s"


def fmt_bytes(n):
    return f"{n / 1e6:.1f} MB"


def fmt_value(value, unit):
    return fmt_bytes(value) if unit == "B" else fmt_time(value)


def fmt_summary(s, unit):
    if s is None:
        return ""
    return f"{fmt_value(s['median'], unit)} [{fmt_value(s['q1'], unit)}..{fmt_value(s['q3'], unit)}]"


def fmt_metric(row):
    if row.value is None:
        return ""
    if row.metric_unit == "s":
        text = fmt_time(row.value)
        spread = f" [{fmt_time(row.spread[0])}..{fmt_time(row.spread[1])}]" if row.spread else ""
    else:
        text = f"{row.value:.3f}x"
        spread = f" [{row.spread[0]:.3f}..{row.spread[1]:.3f}]" if row.spread else ""
    return f"{row.metric} {text}{spread}"


def status(row):
    return "" if row.met is None else ("met" if row.met else "MISSED")


def table(rows):
    """The printed table: one block per section."""
    headers = ("case", "ours: median [IQR]", "baseline: median [IQR]", "metric [paired IQR]", "target", "")
    lines = []
    for section in dict.fromkeys(r.section for r in rows):
        body = [(r.case, fmt_summary(r.ours, r.unit),
                 (fmt_summary(r.base, r.unit) + (f" {r.base_label}" if r.base_label else "")).strip(),
                 fmt_metric(r), r.target, status(r)) for r in rows if r.section == section]
        widths = [max(len(h), *(len(b[i]) for b in body)) for i, h in enumerate(headers)]
        lines.append("")
        lines.append(f"== {section}")
        lines.append("  ".join(h.ljust(w) for h, w in zip(headers, widths)).rstrip())
        lines.append("  ".join("-" * w for w in widths))
        for b in body:
            lines.append("  ".join(c.ljust(w) for c, w in zip(b, widths)).rstrip())
    return "\n".join(lines)


def write_json(path, meta, rows):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as f:
        json.dump({"meta": meta, "results": [asdict(r) for r in rows]}, f, indent=2)
        f.write("\n")
