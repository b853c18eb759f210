"""What the examples share: where they write, and the summary they print."""

import sys
from pathlib import Path


def output_path(name: str) -> Path:
    """The zip path: under the folder given as the first argument, else ./out."""
    folder = Path(sys.argv[1]) if len(sys.argv) > 1 else Path.cwd() / "out"
    folder.mkdir(parents=True, exist_ok=True)
    return folder / f"{name}.zip"


def summarise(package, path: Path) -> None:
    """Print a short summary of a package and the zip it was written to."""
    print(f"kind:        {package.predictive_model_type.value}")
    print(f"attributes:  {', '.join(package.attributes or [])}")
    print(f"target:      {package.target} (class {package.target_class})")
    description = package.description
    if description is not None:
        print(f"model name:  {description.predictive_model_name}")
        for sample in description.sample_metadata or []:
            print(f"sample:      {sample.sample_type.value}: {sample.number_of_observations} rows")
        images = [image.filename for image in description.attached_images]
        print(f"images:      {', '.join(images) or 'none'}")
    if package.performance is not None:
        for entry in package.performance.sample_performance:
            metrics = ", ".join(f"{m.value} {v:.4f}" for m, v in sorted(entry.performance.items()))
            print(f"performance: {entry.target} / {entry.sample.value}: {metrics}")
    if package.monitoring is not None:
        count = len(package.monitoring.binning)
        output = package.monitoring.predictive_model_output_binning is not None
        print(f"monitoring:  {count} attribute binnings" + (" + model output" if output else ""))
    print(f"zip:         {path} ({path.stat().st_size} bytes)")
