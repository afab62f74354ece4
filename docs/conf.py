# The pyzorlo documentation: `make docs` builds it into build/docs/html, with
# warnings as errors, running every gallery example for its figure.
import pathlib

import pyzorlo

project = "pyzorlo"
copyright = "the pyzorlo developers"
release = version = pyzorlo.__version__

extensions = [
    "sphinx.ext.autodoc",
    "sphinx.ext.autosummary",
    "sphinx.ext.mathjax",
    "sphinx.ext.intersphinx",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
    "matplotlib.sphinxext.plot_directive",
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build", "auto_examples/*.ipynb", "auto_examples/*.py",
                    "auto_examples/*.zip", "auto_examples/*.json", "auto_examples/*.md5"]
myst_heading_anchors = 3
myst_enable_extensions = ["dollarmath"]

autodoc_member_order = "bysource"
autosummary_generate = False
numpydoc_show_class_members = False
numpydoc_class_members_toctree = False

intersphinx_mapping = {}

sphinx_gallery_conf = {
    "examples_dirs": "../examples/gallery",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r".*\.py$",
    "download_all_examples": False,
    "remove_config_comments": True,
}

# The benchmarks page draws its figures from bench/results/ (docs/bench_plots.py).
plot_include_source = False
plot_html_show_source_link = False
plot_html_show_formats = False
plot_formats = [("png", 100)]
plot_working_directory = str(pathlib.Path(__file__).resolve().parent)

html_theme = "pydata_sphinx_theme"
html_title = "pyzorlo " + release
html_theme_options = {"navigation_with_keys": False}


def literal_overloads(app, what, name, obj, options, lines):
    """pybind11 lists the overloads of a method as lines "1. name(self: ...)";
    shown as literals, their "*" of keyword-only arguments is not emphasis."""
    for index, line in enumerate(lines):
        number, _, signature = line.partition(". ")
        if number.isdigit() and signature.startswith(name.rsplit(".", 1)[-1] + "("):
            lines[index] = "{}. ``{}``".format(number, signature)


def setup(app):
    app.connect("autodoc-process-docstring", literal_overloads)
