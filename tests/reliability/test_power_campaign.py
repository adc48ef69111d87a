"""Power cuts on a real ext4 file system (a loop device copied at random moments): every
database opens, with nothing flushed lost (durability "os") or nothing acknowledged lost
(durability "fsync"). Needs root; elsewhere skipped, saying why."""

import os

import pytest

from power_campaign import available, run_campaign

CUTS = int(os.environ.get("NORVEX_POWER_CUTS", "12"))


@pytest.mark.parametrize("durability", ["os", "fsync"])
def test_power_cuts_on_ext4_lose_nothing_promised(tmp_path, durability):
    reason = available()
    if reason:
        pytest.skip(f"no loop-device campaign here: {reason}")
    try:
        stats = run_campaign(CUTS, durability, seed=20261211, workdir=str(tmp_path))
    except RuntimeError as e:
        if "losetup" in str(e) or "mount" in str(e):
            pytest.skip(f"no loop-device campaign here: {e}")
        raise
    assert not stats.failures, "\n".join(stats.failures[:10])
    assert stats.cuts == CUTS and stats.databases_checked >= CUTS
    print(f"\n{stats.cuts} cuts ({durability}), {stats.databases_checked} database checks, "
          f"{stats.acknowledged_writes} acknowledged calls, 0 lost")
