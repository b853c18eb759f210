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


@pytest.fixture
def logs():
    """Log lines of the module logger as (level, message) pairs, in order."""
    with structlog.testing.capture_logs() as captured:
        lines = []

        class View(list):
            def __iter__(self):
                return iter([(e["log_level"], e["event"]) for e in captured])

            def __len__(self):
                return len(captured)

            def __getitem__(self, i):
                return [(e["log_level"], e["event"]) for e in captured][i]

            def __eq__(self, other):
                return list(iter(self)) == list(other)

            def __repr__(self):
                return repr(list(iter(self)))

        yield View(lines)
