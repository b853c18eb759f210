"""An expert scorecard written by hand as a CSV table.

Each row is one bin of an attribute with its score; rows with "missing" 1 give
the score of the attribute's null bin, "default" 1 the score of its default
bin, and the row without borders, categories and flags is the intercept.

    python examples/scorecard.py [output-folder]
"""

from pathlib import Path

from common import output_path, summarise
from ulmorex_analytics.predictive_models.builder import PredictiveModelBuilder

TABLE = Path(__file__).parent / "data" / "scorecard.csv"


def main():
    builder = PredictiveModelBuilder()
    package = builder.create_model_from_csv(str(TABLE))
    scorecard = package.external_model
    print(f"intercept:   {scorecard.intercept_name} = {scorecard.intercept}")
    for binning in package.attribute_preprocessing.binning:
        print(f"binning:     {binning.attribute} ({binning.attribute_data_type.value}): "
              f"{len(binning.attribute_binning)} bins")
    path = output_path("scorecard")
    builder.save_model_to_zip(package, path)
    summarise(package, path)


if __name__ == "__main__":
    main()
