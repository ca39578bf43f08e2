#!/usr/bin/env python3
"""The vendor's load from the background checks of many managers: requests a second and
bits a second, on average and at the busiest second, for managers that all started within
the same second (a studio's or a school's machines after a power cut, or everyone after a
release note), with a fixed 5-minute timer and with each wait drawn from 0.8 to 1.2 times
it; then the same clients turned away once with `Retry-After: 600`.

    bench/check_load.py [CLIENTS] [BYTES_FULL] [BYTES_UNCHANGED]

Defaults: 100,000 clients; 586,970 and 400 bytes a check, as bench/check_bytes.py measured at
500 plug-ins (a whole uncompressed list, and an unchanged list answered 304). Seeded: the same
figures each run.
"""
import random, sys
from collections import Counter

clients = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
full = int(sys.argv[2]) if len(sys.argv) > 2 else 586_970
unchanged = int(sys.argv[3]) if len(sys.argv) > 3 else 400
period, hours = 300.0, 2

def checks(jitter, rng, retry_after=None):
    """Every client's check times over `hours`, its first at a random point of second 0."""
    per_second = Counter()
    end = hours * 3600
    for _ in range(clients):
        t = rng.random()
        turned_away = retry_after is not None
        while t < end:
            per_second[int(t)] += 1
            if turned_away:
                # The page waits at least as long as told, and up to a fifth more.
                t += retry_after * ((1 + 0.2 * rng.random()) if jitter else 1)
                turned_away = False
            else:
                t += period * ((0.8 + 0.4 * rng.random()) if jitter else 1)
    return per_second

def report(label, per_second):
    last_hour = [per_second.get(s, 0) for s in range((hours - 1) * 3600, hours * 3600)]
    mean = sum(last_hour) / len(last_hour)
    peak = max(last_hour)
    print(f"{label}: in the second hour {mean:,.0f} requests/s on average, {peak:,} in the busiest second")
    for what, size in (("whole list", full), ("unchanged (304)", unchanged)):
        print(f"    {what:16} {mean * size * 8 / 1e6:>10,.1f} Mbit/s on average, "
              f"{peak * size * 8 / 1e6:>12,.1f} Mbit/s in the busiest second")

rng = random.Random(35)
print(f"{clients:,} managers started within one second, checking every {period:.0f} s, for {hours} hours")
report("fixed timer", checks(False, rng))
report("jittered timer (0.8-1.2)", checks(True, rng))
report("turned away once with Retry-After: 600, fixed", checks(False, rng, 600))
report("turned away once with Retry-After: 600, jittered", checks(True, rng, 600))
