"""Ends a run in which a test was skipped and none failed with the exit status that CTest
counts as skipped (RUDOZORI_SKIP_EXIT, set by the CTest entry): on a machine where the package
cannot be installed the entry shows as skipped rather than passed."""
import os

_outcomes = []


def pytest_runtest_logreport(report):
    if report.when == "call" or report.skipped:
        _outcomes.append(report.skipped)


def pytest_sessionfinish(session, exitstatus):
    code = os.environ.get("RUDOZORI_SKIP_EXIT")
    if code and exitstatus == 0 and any(_outcomes):
        session.exitstatus = int(code)
