"""Shared fixtures: the builder module, an instance, and captured log lines."""

import pytest
import structlog


@pytest.fixture(scope="session")
def builder_module():
    import ulmorex_analytics.predictive_models.builder as module

    return module


@pytest.fixture
def builder(builder_module):
    return builder_module.PredictiveModelBuilder()


class LogLines:
    """The module logger's lines captured so far, as (level, message) pairs."""

    def __init__(self, entries):
        self._entries = entries

    @property
    def lines(self):
        return [(e["log_level"], e["event"]) for e in self._entries]

    def clear(self):
        self._entries.clear()


@pytest.fixture
def logs():
    with structlog.testing.capture_logs() as captured:
        yield LogLines(captured)
