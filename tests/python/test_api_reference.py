"""The API reference of the documentation site documents every public name."""
import re
from pathlib import Path

import pyzorlo

REFERENCE = Path(__file__).resolve().parents[2] / "docs" / "api.rst"


def test_every_public_name_of_the_package_is_in_the_api_reference():
    documented = set(re.findall(r"^\.\. auto(?:function|class|module):: pyzorlo\.(\w+)",
                                REFERENCE.read_text(), re.MULTILINE))
    assert set(pyzorlo.__all__) - documented == set()
    assert "dask" in documented
