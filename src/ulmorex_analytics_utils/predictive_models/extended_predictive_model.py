"""Kinds of predictive model a model-import package can hold."""

from enum import StrEnum


class PredictiveModelType(StrEnum):
    """Model kind; each value equals its member name."""

    PMML = "PMML"
    LOGISTIC_REGRESSION = "LOGISTIC_REGRESSION"
    RANDOM_FOREST = "RANDOM_FOREST"
    XGB = "XGB"
    EXPERT_SCORE = "EXPERT_SCORE"
    COX_PH_FITTER = "COX_PH_FITTER"
