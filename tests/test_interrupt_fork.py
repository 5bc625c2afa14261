"""A fork while the main thread is inside a call whose interrupt channel is
installed (concatenate_dense in parallel, partition_multiresolution,
read_all_datasets). A child forked by another thread never finishes the
call: it must get the previous wake-up descriptor back and none of the
call's sockets, or every signal past the first few hundred reports a failed
write to a socket nobody reads. A child forked from a signal handler on the
call's own thread finishes the call, whose last step puts the descriptor
back. Either way the parent's call is undisturbed."""

import json
import os
import sys
from pathlib import Path

import pytest

from conftest import run_python

TESTS = Path(__file__).resolve().parent

# The call inside which the fork comes; with "+", each later call is made
# from a signal handler inside the work of the one before, so that its
# channel replaces that one's, and the fork comes inside the last. The
# child must then get the descriptor that the first call replaced.
CALLS = ["concatenate", "partition", "datasetio", "concatenate+partition"]


def fork_during(level, which, previous, forker, tmp_path):
    return run_script(f"main({level!r}, {which!r}, {previous!r}, {forker!r}, {str(tmp_path)!r})")


def run_script(main_call):
    code = f"import _fork_in_watched_call as s\ns.{main_call}"
    proc = run_python(code, env={"PYTHONPATH": os.pathsep.join([str(TESTS)] + sys.path)})
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1]), proc.stderr


def unwritten_wakeup_bytes(stderr):
    """Neither process may report a wake-up byte that could not be written."""
    return stderr.count("Exception ignored")


@pytest.mark.parametrize("which", CALLS)
@pytest.mark.parametrize("previous", ["none", "own"])
def test_child_forked_by_another_thread_gets_the_previous_descriptor(level, which, previous, tmp_path):
    report, stderr = fork_during(level, which, previous, "other", tmp_path)
    parent, child = report["parent"], report["child"]
    assert parent["forked"], "the call ended every time before a signal handler ran inside it"
    assert all(parent["results_same"]), "the parent's calls gave other results than undisturbed ones"
    assert parent["wakeup_fd_restored"] and parent["channel_closed"]
    assert child["exit_code"] == 0 and "still_open" in child, child
    assert child["wakeup_fd"] == report["previous_fd"]
    assert child["still_open"] == [], "the child kept the call's sockets"
    assert child["handled"] == 1000
    assert unwritten_wakeup_bytes(stderr) == 0, stderr[:2000]


@pytest.mark.parametrize("which", CALLS)
def test_child_forked_by_the_calls_own_thread_finishes_the_call(level, which, tmp_path):
    report, stderr = fork_during(level, which, "own", "own", tmp_path)
    parent, child = report["parent"], report["child"]
    assert parent["forked"], "the call ended every time before a signal handler ran inside it"
    assert all(parent["results_same"])
    assert parent["wakeup_fd_restored"] and parent["channel_closed"]
    assert child["exit_code"] == 0 and "still_open" in child, child
    # Right after the fork the child's call still had its channel; then it
    # finished it, with the undisturbed result, and put the descriptor back.
    assert child["wakeup_is_channel"] and child["channel_open"]
    assert child["results_same"] == [True] * len(which.split("+"))
    assert child["wakeup_fd"] == report["previous_fd"]
    assert child["still_open"] == []
    assert child["handled"] == 1000
    assert unwritten_wakeup_bytes(stderr) == 0, stderr[:2000]


def test_child_forked_during_a_call_on_another_thread_gets_none_of_its_sockets(level, tmp_path):
    # The call's channel was never installed: the child keeps its wake-up
    # descriptor (-1) and must close the sockets of the call it abandons.
    report, stderr = run_script(f"main_call_on_another_thread({level!r}, {str(tmp_path)!r})")
    parent, child = report["parent"], report["child"]
    assert parent["forked"], "the call ended every time before the main thread saw its reads"
    assert all(parent["results_same"])
    assert parent["wakeup_fd_restored"] and parent["channel_closed"]
    assert child["exit_code"] == 0 and "still_open" in child, child
    assert child["wakeup_fd"] == -1
    assert child["still_open"] == [], "the child kept the call's sockets"
    assert child["handled"] == 1000
    assert unwritten_wakeup_bytes(stderr) == 0, stderr[:2000]
